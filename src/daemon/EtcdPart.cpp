#include "EtcdPart.h"

#include <stdexcept>

#include "EtcdClient.h"
#include "HashManager.h"
#include "Log.h"
#include "ListWriter.h"
#include "Text.h"

EtcdPart::EtcdPart(const Settings& settings, ListWriter& writer) : m_settings(settings), m_writer(writer) {}

EtcdPart::~EtcdPart() { join(); }

bool EtcdPart::start() {
  lorv::EtcdConfig config;
  config.endpoints = m_settings.etcdEndpoints;
  config.caFile = m_settings.etcdCaFile;
  config.certFile = m_settings.etcdCertFile;
  config.keyFile = m_settings.etcdKeyFile;
  config.user = m_settings.etcdUser;
  config.passwordFile = m_settings.etcdPasswordFile;
  const int64_t recorded = m_writer.revision();
  std::string endpoints;
  for (const std::string& e : config.endpoints) endpoints += (endpoints.empty() ? "" : ",") + e;
  try {
    m_follower.reset(new lorv::EtcdFollower(config, m_settings.etcdPrefix, *this, recorded));
  } catch (const std::exception& e) {
    // A password file that cannot be read, an endpoint lorv cannot use.
    logMessage("EtcdFollower: cannot follow %s: %s", endpoints.c_str(), e.what());
    return false;
  }
  m_counters.reset(new lorv::CounterRegistration(*this));
  if (recorded > 0)
    logInfo("EtcdFollower: following %s at %s from the recorded revision %lld", m_settings.etcdPrefix.c_str(),
               endpoints.c_str(), static_cast<long long>(recorded));
  else
    logInfo("EtcdFollower: following %s at %s", m_settings.etcdPrefix.c_str(), endpoints.c_str());
  if (!m_follower->start()) {
    m_counters.reset();
    m_follower.reset();
    return false;
  }
  return true;
}

void EtcdPart::stop() {
  if (m_follower) m_follower->requestStop();
}

void EtcdPart::join() {
  if (!m_follower) return;
  m_follower->stop();
  m_counters.reset();
  m_follower.reset();
}

void EtcdPart::publish(std::unique_ptr<HashManager::Staged> staged, int64_t revision, bool together) {
  const std::string why = m_writer.outcome(m_writer.commit(std::move(staged), revision, together));
  if (!why.empty()) throw std::runtime_error("cannot record revision " + std::to_string(revision) + ": " + why);
}

void EtcdPart::replaceAll(std::vector<HwAddr> entries, int64_t revision) {
  std::unique_ptr<HashManager::Staged> staged(new HashManager::Staged(m_writer.list()));
  staged->clear();
  for (const HwAddr& hw : entries) staged->put(hw);
  entries.clear();
  entries.shrink_to_fit();  // the staged generation holds them now
  publish(std::move(staged), revision, true);
  size_t counts[6];
  m_writer.list().counts(counts);
  size_t total = 0;
  for (size_t n : counts) total += n;
  m_syncedLog.info("EtcdFollower: synced, %s entries at revision %lld", std::to_string(total).c_str(),
             static_cast<long long>(revision));
}

void EtcdPart::apply(const std::vector<lorv::EtcdChange>& changes, int64_t revision) {
  // Each event is a change etcd made visible on its own: they go into the
  // list one by one, in revision order, with no copy of a table (a commit of
  // a staged log copies every table it touches, too dear per batch of a
  // large list). A lack of memory part way leaves the follower at the old
  // revision; it applies the whole batch again, and puts and removes
  // applied twice change nothing.
  std::unique_ptr<HashManager::Staged> staged(new HashManager::Staged(m_writer.list()));
  for (const lorv::EtcdChange& c : changes) {
    if (c.removed) staged->remove(c.entry);
    else staged->put(c.entry);
  }
  // Only the revision moves when every event was refused: a journal still
  // records it, so that a restart resumes past them.
  publish(std::move(staged), revision, false);
}

void EtcdPart::rejected(const std::string& key, const std::string& why) {
  m_rejectedLog.log("EtcdFollower: rejected the key '%s': %s", escapedForLog(key).c_str(), why.c_str());
}

void EtcdPart::appendCounters(lorv::CounterList& out) const {
  const lorv::EtcdFollowerCounters c = m_follower->counters();
  uint64_t silent;
  if (c.secondsSinceContact >= 0) {
    silent = static_cast<uint64_t>(c.secondsSinceContact);
  } else {
    // Never heard from: as long as the part has run.
    silent = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count());
  }
  out.emplace_back("etcd_connected", c.connected ? 1 : 0);
  out.emplace_back("etcd_revision", static_cast<uint64_t>(c.appliedRevision));
  out.emplace_back("etcd_events_applied_total", c.eventsApplied);
  out.emplace_back("etcd_resyncs_total", c.resyncs);
  out.emplace_back("etcd_rejected_keys_total", c.rejectedKeys);
  out.emplace_back("etcd_seconds_since_contact", silent);
  out.emplace_back("etcd_stale_events_total", c.staleEvents);
  out.emplace_back("etcd_failed_reads_total", c.failedReads);
  out.emplace_back("etcd_revisions_behind", static_cast<uint64_t>(c.revisionsBehind));
}
