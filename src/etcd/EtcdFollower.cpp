#include "EtcdFollower.h"

#include <chrono>
#include <system_error>

#include "EtcdEntry.h"
#include "FreeMemory.h"
#include "Log.h"
#include "PartFailure.h"
#include "RateLimiter.h"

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
    : endpointList(joinEndpoints(config.endpoints)),
      client(std::move(config)),
      prefix(std::move(p)),
      prefixEnd(etcdPrefixEnd(prefix)),
      sink(s),
      pageSize(pages),
      resumeRevision(startRevision),
      needRead(startRevision <= 0),
      appliedRevision(startRevision) {}

EtcdFollower::~EtcdFollower() { stop(); }

bool EtcdFollower::start() {
  if (thread.start([this] { run(); })) return true;
  logMessage("EtcdFollower cannot start its thread: %s", std::generic_category().message(thread.startError()).c_str());
  return false;
}

void EtcdFollower::stop() {
  client.requestStop();
  thread.join();
}

EtcdFollowerCounters EtcdFollower::counters() const {
  EtcdFollowerCounters c;
  c.connected = connected;
  c.appliedRevision = appliedRevision;
  c.eventsApplied = eventsApplied;
  c.resyncs = resyncs;
  c.rejectedKeys = rejectedKeys;
  int64_t last = lastContactNs;
  if (last != 0) c.secondsSinceContact = static_cast<double>(steadyNs() - last) / 1e9;
  return c;
}

void EtcdFollower::contact() { lastContactNs = steadyNs(); }

void EtcdFollower::run() {
  if (!runCatching("EtcdFollower", [this] { follow(); })) {
    connected = false;
    sink.followerStopped();
  }
}

void EtcdFollower::follow() {
  while (!client.stopRequested()) {
    try {
      if (needRead) {
        readAll();
        needRead = false;
      }
      held.clear();
      heldEvents = 0;
      client.watch(prefix, prefixEnd, resumeRevision + 1,
                   [this](const EtcdWatchMessage& m) { return onMessage(m); },
                   [this] { applyHeld(); });
      // onMessage ended the stream: the start was compacted, read again.
    } catch (const EtcdStopped&) {
      break;
    } catch (const EtcdRequestError& e) {
      connected = false;
      if (etcdCompacted(e.error)) {
        // Compacted past the revision of a read in progress: read again.
        needRead = true;
        continue;
      }
      failures.log("etcd: %s", e.what());
      try {
        client.waitBackoff();
      } catch (const EtcdStopped&) {
        break;
      }
    } catch (const EtcdUnavailable& e) {
      connected = false;
      if (dynamic_cast<const EtcdTokenRefused*>(&e) != nullptr)
        // The next watch or read logs in again and resumes from the
        // revision held.
        failures.log("etcd: the token was refused, logging in again: %s", e.what());
      else
        // No endpoint answers: a firewall (the unit's IPAddressDeny=) or a
        // cluster that is down; the line names every endpoint tried.
        failures.log("etcd: no endpoint of %s answers: %s", endpointList.c_str(), e.what());
      try {
        client.waitBackoff();
      } catch (const EtcdStopped&) {
        break;
      }
    } catch (const std::exception& e) {
      // A broken stream, a text that is not etcd's.
      connected = false;
      failures.log("etcd: %s", e.what());
      try {
        client.waitBackoff();
      } catch (const EtcdStopped&) {
        break;
      }
    }
  }
  connected = false;
}

void EtcdFollower::readAll() {
  std::vector<HwAddr> entries;
  int64_t revision = client.readAll(prefix, prefixEnd, pageSize, [&](EtcdRangePage& page) {
    contact();
    if (entries.empty() && page.count > 0) entries.reserve(static_cast<size_t>(page.count));
    for (const EtcdKeyValue& kv : page.kvs) {
      EtcdEntry e = parseEtcdEntry(prefix, kv.key, kv.value);
      if (e.ok) {
        entries.push_back(e.hw);
      } else {
        ++rejectedKeys;
        sink.rejected(kv.key, e.why);
      }
    }
  }, /*anyOrder=*/true);
  if (readDone || resumeRevision > 0) ++resyncs;
  readDone = true;
  // The reading threads' pages were freed into arenas of their own, which
  // keep them; the list the sink builds next would come on top.
  lorv::returnFreeMemory();
  sink.replaceAll(std::move(entries), revision);
  resumeRevision = revision;
  appliedRevision = revision;
}

void EtcdFollower::applyHeld() {
  if (heldEvents == 0) return;
  sink.apply(held, heldRevision);
  eventsApplied += heldEvents;
  resumeRevision = heldRevision;
  appliedRevision = heldRevision;
  held.clear();
  heldEvents = 0;
}

bool EtcdFollower::onMessage(const EtcdWatchMessage& m) {
  contact();
  // Whatever else etcd says comes after the events held so far.
  if (m.kind != EtcdWatchMessage::kEvents) applyHeld();
  switch (m.kind) {
    case EtcdWatchMessage::kCreated:
      connected = true;
      if (m.revision < resumeRevision) {
        // etcd is behind what we hold (restored from a backup, or another
        // cluster at the same address): a watch would wait for revisions
        // that may never mean the same; read everything again.
        logMessage("etcd: at revision %lld, behind the %lld we hold; reading the prefix again",
                   static_cast<long long>(m.revision), static_cast<long long>(resumeRevision));
        needRead = true;
        return false;
      }
      return true;
    case EtcdWatchMessage::kProgress:
      // Every event up to the header's revision has been sent: a resume may
      // start past it even though the sink saw nothing new.
      connected = true;
      if (m.revision > resumeRevision) resumeRevision = m.revision;
      return true;
    case EtcdWatchMessage::kCanceled:
      if (m.compactRevision > 0) {
        logMessage("etcd: revision %lld is compacted (up to %lld), reading the prefix again",
                   static_cast<long long>(resumeRevision + 1),
                   static_cast<long long>(m.compactRevision));
        needRead = true;
        return false;
      }
      throw EtcdUnavailable("watch canceled: " + (m.cancelReason.empty() ? std::string("no reason given") : m.cancelReason));
    case EtcdWatchMessage::kEvents: {
      // Held until the stream has no more waiting (applyHeld): a sink that
      // waits for its disk gets the events that came meanwhile in one go.
      int64_t revision = heldEvents > 0 ? heldRevision : resumeRevision;
      for (const EtcdEvent& ev : m.events) {
        if (ev.kv.modRevision > revision) revision = ev.kv.modRevision;
        EtcdEntry e = ev.isDelete ? parseEtcdKey(prefix, ev.kv.key)
                                  : parseEtcdEntry(prefix, ev.kv.key, ev.kv.value);
        if (!e.ok) {
          // A delete of a key that never parsed removes nothing.
          if (ev.isDelete) continue;
          ++rejectedKeys;
          sink.rejected(ev.kv.key, e.why);
          if (!e.keyOk) continue;
        }
        EtcdChange c;
        c.entry = e.hw;
        c.removed = ev.isDelete || !e.ok;
        held.push_back(c);
      }
      heldRevision = revision;
      heldEvents += m.events.size();
      connected = true;
      return true;
    }
    case EtcdWatchMessage::kError:
      break;  // the client turns these into exceptions
  }
  return true;
}

}  // namespace lorv
