#include "EtcdFollower.h"

#include <chrono>
#include <thread>

#include "EtcdEntry.h"
#include "FreeMemory.h"
#include "Log.h"
#include "PartFailure.h"
#include "RateLimiter.h"
#include "Text.h"

namespace lorv {

namespace {
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::string joinEndpoints(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const std::string& e : endpoints) out += (out.empty() ? "" : ",") + e;
  return out;
}
}  // namespace

EtcdFollower::EtcdFollower(EtcdConfig config, std::string p, EtcdSink& s, int64_t startRevision,
                           int64_t pages)
    : m_endpointList(joinEndpoints(config.endpoints)),
      m_endpointCount(config.endpoints.size()),
      m_client(std::move(config)),
      m_prefix(std::move(p)),
      m_prefixEnd(etcdPrefixEnd(m_prefix)),
      m_sink(s),
      m_pageSize(pages),
      m_resumeRevision(startRevision),
      m_needRead(startRevision <= 0),
      m_appliedRevision(startRevision),
      m_currentAt(startRevision) {}

EtcdFollower::~EtcdFollower() { stop(); }

bool EtcdFollower::start() {
  if (m_thread.start([this] { run(); })) return true;
  logMessage("EtcdFollower cannot start its thread: %s", std::generic_category().message(m_thread.startError()).c_str());
  return false;
}

void EtcdFollower::stop() {
  m_client.requestStop();
  m_thread.join();
}

EtcdFollowerCounters EtcdFollower::counters() const {
  EtcdFollowerCounters c;
  c.connected = m_connected;
  c.appliedRevision = m_appliedRevision;
  c.eventsApplied = m_eventsApplied;
  c.resyncs = m_resyncs;
  c.rejectedKeys = m_rejectedKeys;
  c.staleEvents = m_staleEvents;
  c.failedReads = m_failedReads;
  c.revisionsBehind = std::max<int64_t>(0, m_client.clusterRevision() - m_currentAt);
  int64_t last = m_lastContactNs;
  if (last != 0) c.secondsSinceContact = static_cast<double>(steadyNs() - last) / 1e9;
  return c;
}

void EtcdFollower::contact() { m_lastContactNs = steadyNs(); }

void EtcdFollower::run() {
  if (!runCatching("EtcdFollower", [this] { follow(); })) {
    m_connected = false;
    m_sink.followerStopped();
  }
}

void EtcdFollower::follow() {
  bool reading = false;
  // Sleeps out the client's backoff; false when stopped meanwhile.
  auto backoff = [this] {
    try {
      m_client.waitBackoff();
      return true;
    } catch (const EtcdStopped&) {
      return false;
    }
  };
  while (!m_client.stopRequested()) {
    try {
      if (m_needRead) {
        waitBeforeRead();
        reading = true;
        readAll();
        reading = false;
        m_needRead = false;
      }
      m_held.clear();
      m_heldEvents = 0;
      m_fragmentOpen = false;
      m_client.watch(m_prefix, m_prefixEnd, m_resumeRevision + 1,
                     [this](const EtcdWatchMessage& m) { return onMessage(m); },
                     [this] { applyHeld(); });
      // onMessage ended the stream: the start was compacted, read again.
    } catch (const EtcdStopped&) {
      break;
    } catch (const std::exception& e) {
      m_connected = false;
      const EtcdRequestError* request = dynamic_cast<const EtcdRequestError*>(&e);
      if (reading) {
        // The list in force stays; the next read waits (waitBeforeRead).
        reading = false;
        ++m_failedReads;
        if (request != nullptr && etcdCompacted(request->error))
          m_readFailures.log("etcd: the full read of %s failed: etcd compacted its revision during the read (%s); reading again",
                             m_prefix.c_str(), e.what());
        else
          m_readFailures.log("etcd: the full read of %s failed: %s; reading again", m_prefix.c_str(), e.what());
        continue;
      }
      if (request != nullptr) {
        if (etcdCompacted(request->error)) {
          m_needRead = true;
          continue;
        }
        m_failures.log("%s", e.what());
      } else if (dynamic_cast<const EtcdTokenRefused*>(&e) != nullptr) {
        // The next watch or read logs in again and resumes from the
        // revision held.
        m_failures.log("etcd: the token was refused, logging in again: %s", e.what());
      } else if (const EtcdWatchBroken* w = dynamic_cast<const EtcdWatchBroken*>(&e)) {
        m_unreachedInRow = w->unreached ? m_unreachedInRow + 1 : 0;
        if (m_unreachedInRow >= m_endpointCount)
          m_failures.log("etcd: no endpoint of %s answers: %s", m_endpointList.c_str(), e.what());
        else  // the members may well be up: only this watch failed
          (w->quiet ? m_quietWatch : m_failures)
              .log("etcd: the watch failed: %s; resuming from revision %lld on %s", e.what(),
                   static_cast<long long>(m_resumeRevision), m_client.endpoint().c_str());
      } else if (dynamic_cast<const EtcdBadAnswer*>(&e) != nullptr) {
        m_badAnswers.log("etcd: %s", e.what());
      } else if (dynamic_cast<const EtcdUnavailable*>(&e) != nullptr) {
        // No endpoint answers: a firewall (the unit's IPAddressDeny=) or a
        // cluster that is down; the line names every endpoint tried.
        m_failures.log("etcd: no endpoint of %s answers: %s", m_endpointList.c_str(), e.what());
      } else {
        // A text that is not etcd's.
        m_failures.log("etcd: %s", e.what());
      }
      if (!backoff()) break;
    }
  }
  m_connected = false;
}

void EtcdFollower::waitBeforeRead() {
  // A read that follows the last one within this long is one of a series
  // (a compaction storm, an endpoint whose revisions jump): each waits
  // twice as long as the one before, from 250 ms up to 4 s.
  const int64_t kSeriesNs = 30000000000;
  const int64_t now = steadyNs();
  if (m_lastReadNs != 0 && now - m_lastReadNs < kSeriesNs)
    m_readDelay = m_readDelay.count() == 0 ? std::chrono::milliseconds(250)
                                           : std::min(m_readDelay * 2, std::chrono::milliseconds(4000));
  else
    m_readDelay = std::chrono::milliseconds(0);
  if (m_readDelay.count() > 0) {
    m_rereads.log("etcd: reading %s again and again; waiting %.2f s before the next full read", m_prefix.c_str(),
                  static_cast<double>(m_readDelay.count()) / 1000);
    const int64_t until = now + std::chrono::duration_cast<std::chrono::nanoseconds>(m_readDelay).count();
    while (!m_client.stopRequested() && steadyNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (m_client.stopRequested()) throw EtcdStopped();
  }
  m_lastReadNs = steadyNs();
}

void EtcdFollower::readAll() {
  std::vector<HwAddr> entries;
  // Room for what the first page counted, so that a large list is not
  // copied as it grows; but the count is the server's word, so never more
  // than kMostReserved entries (a reservation is address space until the
  // entries arrive; the read itself stops past the count).
  const int64_t kMostReserved = int64_t(1) << 22;
  int64_t revision = m_client.readAll(m_prefix, m_prefixEnd, m_pageSize, [&](EtcdRangePage& page) {
    contact();
    if (entries.empty() && page.count > 0) entries.reserve(static_cast<size_t>(std::min(page.count, kMostReserved)));
    for (const EtcdKeyValue& kv : page.kvs) {
      EtcdEntry e = parseEtcdEntry(m_prefix, kv.key, kv.value);
      if (e.ok) {
        entries.push_back(e.hw);
      } else {
        ++m_rejectedKeys;
        m_sink.rejected(kv.key, e.why);
      }
    }
  }, /*anyOrder=*/true);
  if (m_readDone || m_resumeRevision > 0) ++m_resyncs;
  m_readDone = true;
  // The reading threads' pages were freed into arenas of their own, which
  // keep them; the list the sink builds next would come on top.
  lorv::returnFreeMemory();
  m_sink.replaceAll(std::move(entries), revision);
  m_resumeRevision = revision;
  m_appliedRevision = revision;
  m_currentAt = revision;
}

void EtcdFollower::applyHeld() {
  // Part of a revision is never applied: a stream that breaks before its
  // last fragment brings the whole revision again on the resume.
  if (m_heldEvents == 0 || m_fragmentOpen) return;
  m_sink.apply(m_held, m_heldRevision);
  m_eventsApplied += m_heldEvents;
  m_resumeRevision = m_heldRevision;
  m_appliedRevision = m_heldRevision;
  m_currentAt = m_heldRevision;
  m_held.clear();
  m_heldEvents = 0;
}

bool EtcdFollower::onMessage(const EtcdWatchMessage& m) {
  contact();
  // Whatever else etcd says comes after the events held so far.
  if (m.kind != EtcdWatchMessage::kEvents) {
    m_fragmentOpen = false;
    applyHeld();
  }
  switch (m.kind) {
    case EtcdWatchMessage::kCreated:
      m_connected = true;
      if (m.revision < m_resumeRevision) {
        // etcd is behind what we hold (restored from a backup, or another
        // cluster at the same address): a watch would wait for revisions
        // that may never mean the same; read everything again.
        m_behindLog.log("etcd: at revision %lld, behind the %lld we hold; reading the prefix again",
                   static_cast<long long>(m.revision), static_cast<long long>(m_resumeRevision));
        m_needRead = true;
        return false;
      }
      return true;
    case EtcdWatchMessage::kProgress:
      // Every event up to the header's revision has been sent: a resume may
      // start past it even though the sink saw nothing new.
      m_connected = true;
      if (m.revision > m_resumeRevision) m_resumeRevision = m.revision;
      if (m_heldEvents == 0) m_currentAt = m_resumeRevision;
      return true;
    case EtcdWatchMessage::kCanceled:
      if (m.compactRevision > 0) {
        m_compactedLog.log("etcd: revision %lld is compacted (up to %lld), reading the prefix again",
                   static_cast<long long>(m_resumeRevision + 1),
                   static_cast<long long>(m.compactRevision));
        m_needRead = true;
        return false;
      }
      throw EtcdWatchBroken("watch canceled: " + (m.cancelReason.empty() ? std::string("no reason given") : escapedForLog(m.cancelReason)));
    case EtcdWatchMessage::kEvents: {
      // Held until the stream has no more waiting (applyHeld): a sink that
      // waits for its disk gets the events that came meanwhile in one go.
      int64_t revision = m_heldEvents > 0 ? m_heldRevision : m_resumeRevision;
      uint64_t stale = 0, taken = 0;
      int64_t oldest = 0;
      for (const EtcdEvent& ev : m.events) {
        // At or below what the sink holds (or older than an event already
        // held): a replay, or an endpoint that is not etcd; applying it
        // would undo newer changes.
        if (ev.kv.modRevision <= m_resumeRevision || ev.kv.modRevision < revision) {
          if (stale == 0 || ev.kv.modRevision < oldest) oldest = ev.kv.modRevision;
          ++stale;
          continue;
        }
        ++taken;
        revision = ev.kv.modRevision;
        EtcdEntry e = ev.isDelete ? parseEtcdKey(m_prefix, ev.kv.key)
                                  : parseEtcdEntry(m_prefix, ev.kv.key, ev.kv.value);
        if (!e.ok) {
          // A delete of a key that never parsed removes nothing.
          if (ev.isDelete) continue;
          ++m_rejectedKeys;
          m_sink.rejected(ev.kv.key, e.why);
          if (!e.keyOk) continue;
        }
        EtcdChange c;
        c.entry = e.hw;
        c.removed = ev.isDelete || !e.ok;
        m_held.push_back(c);
      }
      if (stale > 0) {
        m_staleEvents += stale;
        m_staleLog.log("etcd: ignored %llu events at revisions down to %lld, at or below the %lld the list holds",
                       static_cast<unsigned long long>(stale), static_cast<long long>(oldest),
                       static_cast<long long>(m_resumeRevision));
      }
      if (taken == 0) {
        m_connected = true;
        return true;
      }
      m_heldRevision = revision;
      m_heldEvents += taken;
      m_fragmentOpen = m.fragment;
      m_connected = true;
      return true;
    }
    case EtcdWatchMessage::kError:
      break;  // the client turns these into exceptions
  }
  return true;
}

}  // namespace lorv
