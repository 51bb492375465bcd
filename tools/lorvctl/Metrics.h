// Metrics: the daemon's `counters` reply turned into the Prometheus text
// exposition format, for node_exporter's textfile collector. Counters get
// the _total suffix, variants become labels (verdict, reason, size), and
// nothing that names a device ever becomes a label. A counter this version
// has no family of its own for becomes lorv_<name> by a rule, so that a new
// part's counters show up without a change here.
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
// line, ending in a line feed. The known counters come first, in their
// families; `requests` is left out, being the sum of lorv_requests_total
// over its verdicts. Every other name follows in the order sent, as
// lorv_<name>: a counter when it ends in _total, a gauge otherwise, with
// the help "The daemon's counter <name>."; a name that could not pass
// promtool that way (not lower case, digits and '_'; a gauge ending in
// _count, _sum or _bucket; one that would repeat a known family) is left
// out.
std::string metricsText(const CounterValues& values);

}  // namespace lorvctl

#endif  // LORVCTL_METRICS_H
