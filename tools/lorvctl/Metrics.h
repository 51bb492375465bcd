// Metrics: the daemon's `counters` reply turned into the Prometheus text
// exposition format, for node_exporter's textfile collector. Counters get
// the _total suffix, variants become labels (verdict, reason, size), and
// nothing that names a device ever becomes a label.
//
// Locking rule: pure functions over their arguments; no shared state.
#ifndef LORVCTL_METRICS_H
#define LORVCTL_METRICS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvctl {

typedef std::vector<std::pair<std::string, std::uint64_t>> CounterValues;

// One `counters` data line, "name value"; false for any other shape.
bool parseCounterLine(std::string_view line, std::pair<std::string, std::uint64_t>& out);

// The exposition text: HELP and TYPE before each family, one sample per
// line, ending in a line feed. Names the daemon sends that this version
// does not know are left out, and so is `requests`, which is the sum of
// lorv_requests_total over its verdicts.
std::string metricsText(const CounterValues& values);

}  // namespace lorvctl

#endif  // LORVCTL_METRICS_H
