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
    : endpointList(joinEndpoints(config.endpoints)),
      endpointCount(config.endpoints.size()),
      client(std::move(config)),
      prefix(std::move(p)),
      prefixEnd(etcdPrefixEnd(prefix)),
      sink(s),
      pageSize(pages),
      resumeRevision(startRevision),
      needRead(startRevision <= 0),
      appliedRevision(startRevision),
      currentAt(startRevision) {}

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
  c.staleEvents = staleEvents;
  c.failedReads = failedReads;
  c.revisionsBehind = std::max<int64_t>(0, client.clusterRevision() - currentAt);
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
  bool reading = false;
  // Sleeps out the client's backoff; false when stopped meanwhile.
  auto backoff = [this] {
    try {
      client.waitBackoff();
      return true;
    } catch (const EtcdStopped&) {
      return false;
    }
  };
  while (!client.stopRequested()) {
    try {
      if (needRead) {
        waitBeforeRead();
        reading = true;
        readAll();
        reading = false;
        needRead = false;
      }
      held.clear();
      heldEvents = 0;
      fragmentOpen = false;
      client.watch(prefix, prefixEnd, resumeRevision + 1,
                   [this](const EtcdWatchMessage& m) { return onMessage(m); },
                   [this] { applyHeld(); });
      // onMessage ended the stream: the start was compacted, read again.
    } catch (const EtcdStopped&) {
      break;
    } catch (const std::exception& e) {
      connected = false;
      const EtcdRequestError* request = dynamic_cast<const EtcdRequestError*>(&e);
      if (reading) {
        // The list in force stays; the next read waits (waitBeforeRead).
        reading = false;
        ++failedReads;
        if (request != nullptr && etcdCompacted(request->error))
          readFailures.log("etcd: the full read of %s failed: etcd compacted its revision during the read (%s); reading again",
                           prefix.c_str(), e.what());
        else
          readFailures.log("etcd: the full read of %s failed: %s; reading again", prefix.c_str(), e.what());
        continue;
      }
      if (request != nullptr) {
        if (etcdCompacted(request->error)) {
          needRead = true;
          continue;
        }
        failures.log("%s", e.what());
      } else if (dynamic_cast<const EtcdTokenRefused*>(&e) != nullptr) {
        // The next watch or read logs in again and resumes from the
        // revision held.
        failures.log("etcd: the token was refused, logging in again: %s", e.what());
      } else if (const EtcdWatchBroken* w = dynamic_cast<const EtcdWatchBroken*>(&e)) {
        unreachedInRow = w->unreached ? unreachedInRow + 1 : 0;
        if (unreachedInRow >= endpointCount)
          failures.log("etcd: no endpoint of %s answers: %s", endpointList.c_str(), e.what());
        else  // the members may well be up: only this watch failed
          (w->quiet ? quietWatch : failures)
              .log("etcd: the watch failed: %s; resuming from revision %lld on %s", e.what(),
                   static_cast<long long>(resumeRevision), client.endpoint().c_str());
      } else if (dynamic_cast<const EtcdBadAnswer*>(&e) != nullptr) {
        badAnswers.log("etcd: %s", e.what());
      } else if (dynamic_cast<const EtcdUnavailable*>(&e) != nullptr) {
        // No endpoint answers: a firewall (the unit's IPAddressDeny=) or a
        // cluster that is down; the line names every endpoint tried.
        failures.log("etcd: no endpoint of %s answers: %s", endpointList.c_str(), e.what());
      } else {
        // A text that is not etcd's.
        failures.log("etcd: %s", e.what());
      }
      if (!backoff()) break;
    }
  }
  connected = false;
}

void EtcdFollower::waitBeforeRead() {
  // A read that follows the last one within this long is one of a series
  // (a compaction storm, an endpoint whose revisions jump): each waits
  // twice as long as the one before, from 250 ms up to 4 s.
  const int64_t kSeriesNs = 30000000000;
  const int64_t now = steadyNs();
  if (lastReadNs != 0 && now - lastReadNs < kSeriesNs)
    readDelay = readDelay.count() == 0 ? std::chrono::milliseconds(250)
                                       : std::min(readDelay * 2, std::chrono::milliseconds(4000));
  else
    readDelay = std::chrono::milliseconds(0);
  if (readDelay.count() > 0) {
    rereads.log("etcd: reading %s again and again; waiting %.2f s before the next full read", prefix.c_str(),
                static_cast<double>(readDelay.count()) / 1000);
    const int64_t until = now + std::chrono::duration_cast<std::chrono::nanoseconds>(readDelay).count();
    while (!client.stopRequested() && steadyNs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (client.stopRequested()) throw EtcdStopped();
  }
  lastReadNs = steadyNs();
}

void EtcdFollower::readAll() {
  std::vector<HwAddr> entries;
  // Room for what the first page counted, so that a large list is not
  // copied as it grows; but the count is the server's word, so never more
  // than kMostReserved entries (a reservation is address space until the
  // entries arrive; the read itself stops past the count).
  const int64_t kMostReserved = int64_t(1) << 22;
  int64_t revision = client.readAll(prefix, prefixEnd, pageSize, [&](EtcdRangePage& page) {
    contact();
    if (entries.empty() && page.count > 0) entries.reserve(static_cast<size_t>(std::min(page.count, kMostReserved)));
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
  currentAt = revision;
}

void EtcdFollower::applyHeld() {
  // Part of a revision is never applied: a stream that breaks before its
  // last fragment brings the whole revision again on the resume.
  if (heldEvents == 0 || fragmentOpen) return;
  sink.apply(held, heldRevision);
  eventsApplied += heldEvents;
  resumeRevision = heldRevision;
  appliedRevision = heldRevision;
  currentAt = heldRevision;
  held.clear();
  heldEvents = 0;
}

bool EtcdFollower::onMessage(const EtcdWatchMessage& m) {
  contact();
  // Whatever else etcd says comes after the events held so far.
  if (m.kind != EtcdWatchMessage::kEvents) {
    fragmentOpen = false;
    applyHeld();
  }
  switch (m.kind) {
    case EtcdWatchMessage::kCreated:
      connected = true;
      if (m.revision < resumeRevision) {
        // etcd is behind what we hold (restored from a backup, or another
        // cluster at the same address): a watch would wait for revisions
        // that may never mean the same; read everything again.
        behindLog.log("etcd: at revision %lld, behind the %lld we hold; reading the prefix again",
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
      if (heldEvents == 0) currentAt = resumeRevision;
      return true;
    case EtcdWatchMessage::kCanceled:
      if (m.compactRevision > 0) {
        compactedLog.log("etcd: revision %lld is compacted (up to %lld), reading the prefix again",
                   static_cast<long long>(resumeRevision + 1),
                   static_cast<long long>(m.compactRevision));
        needRead = true;
        return false;
      }
      throw EtcdWatchBroken("watch canceled: " + (m.cancelReason.empty() ? std::string("no reason given") : escapedForLog(m.cancelReason)));
    case EtcdWatchMessage::kEvents: {
      // Held until the stream has no more waiting (applyHeld): a sink that
      // waits for its disk gets the events that came meanwhile in one go.
      int64_t revision = heldEvents > 0 ? heldRevision : resumeRevision;
      uint64_t stale = 0, taken = 0;
      int64_t oldest = 0;
      for (const EtcdEvent& ev : m.events) {
        // At or below what the sink holds (or older than an event already
        // held): a replay, or an endpoint that is not etcd; applying it
        // would undo newer changes.
        if (ev.kv.modRevision <= resumeRevision || ev.kv.modRevision < revision) {
          if (stale == 0 || ev.kv.modRevision < oldest) oldest = ev.kv.modRevision;
          ++stale;
          continue;
        }
        ++taken;
        revision = ev.kv.modRevision;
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
      if (stale > 0) {
        staleEvents += stale;
        staleLog.log("etcd: ignored %llu events at revisions down to %lld, at or below the %lld the list holds",
                     static_cast<unsigned long long>(stale), static_cast<long long>(oldest),
                     static_cast<long long>(resumeRevision));
      }
      if (taken == 0) {
        connected = true;
        return true;
      }
      heldRevision = revision;
      heldEvents += taken;
      fragmentOpen = m.fragment;
      connected = true;
      return true;
    }
    case EtcdWatchMessage::kError:
      break;  // the client turns these into exceptions
  }
  return true;
}

}  // namespace lorv
