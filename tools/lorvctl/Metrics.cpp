#include "Metrics.h"

#include <set>

namespace lorvctl {

namespace {

// Both strings go into the output as they stand, so labels must already hold its braces, quotes
// and any escaping.
struct Series {
  const char* counter;  // the daemon's name
  const char* labels;   // "" or {name="value"}
};

// One HELP and TYPE header with the samples under it. Nothing is escaped when these are written,
// so help must stay free of line feeds and backslashes.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  std::vector<Series> series;
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"lorv_requests_total", "counter",
       "DHCP/BOOTP requests judged since start, by verdict (improperly formatted ones are denied): one per "
       "packet the firewall queued, so a request that a bridge rule queues once per output port counts once "
       "per port.",
       {{"accepted", "{verdict=\"accepted\"}"}, {"denied", "{verdict=\"denied\"}"}}},
      {"lorv_requests_tagged_total", "counter", "Accepted requests that had a tag written into them.",
       {{"tagged", ""}}},
      {"lorv_requests_malformed_total", "counter", "Improperly formatted requests (also counted as denied).",
       {{"malformed", ""}}},
      {"lorv_verdict_send_errors_total", "counter",
       "Verdicts the kernel refused at first; each is sent again until it is taken.", {{"verdict_errors", ""}}},
      {"lorv_receive_overruns_total", "counter",
       "Times the kernel dropped queue messages for want of receive buffer (ENOBUFS).", {{"overruns", ""}}},
      {"lorv_control_connections_opened_total", "counter", "Control connections accepted since start.",
       {{"connections_opened", ""}}},
      {"lorv_control_connections_open", "gauge", "Control connections open now.", {{"connections_open", ""}}},
      {"lorv_control_commands_total", "counter", "Control commands run.", {{"commands", ""}}},
      {"lorv_control_command_errors_total", "counter", "Control commands answered with an error line.",
       {{"command_errors", ""}}},
      {"lorv_nfqueue_waiting", "gauge", "Packets waiting in the kernel queue for a verdict.",
       {{"queue_waiting", ""}}},
      {"lorv_nfqueue_dropped_total", "counter",
       "Packets the kernel dropped before lorv saw them: the queue was full, or lorv's socket buffer was.",
       {{"queue_dropped", "{reason=\"queue_full\"}"}, {"queue_user_dropped", "{reason=\"socket_buffer_full\"}"}}},
      {"lorv_allowlist_entries", "gauge", "Allow-list entries, by address or prefix length in bytes.",
       {{"entries_1", "{size=\"1\"}"},
        {"entries_2", "{size=\"2\"}"},
        {"entries_3", "{size=\"3\"}"},
        {"entries_4", "{size=\"4\"}"},
        {"entries_5", "{size=\"5\"}"},
        {"entries_6", "{size=\"6\"}"}}},
      {"lorv_refused_table_addresses", "gauge",
       "Client addresses the table of askers holds (lorvctl refused, lorvctl why), over every receive loop.",
       {{"refused_table_addresses", ""}}},
      {"lorv_refused_table_unplaced_total", "counter",
       "Refused requests of addresses the table of askers had no room for, so not recorded.",
       {{"refused_table_unplaced_total", ""}}},
      {"lorv_log_lines_dropped_total", "counter", "Log lines dropped because the log output did not keep up.",
       {{"log_dropped", ""}}},
  };
  return table;
}

// A linear search that returns the first match. The pointer leads into values and holds only while
// that vector is unchanged; null means the counter was not sent, which differs from a sent 0.
const std::uint64_t* find(const CounterValues& values, const char* name) {
  for (const auto& v : values)
    if (v.first == name) return &v.second;
  return nullptr;
}

// Whether a family above shows the counter, or (requests) leaves it out on
// purpose.
bool handWritten(const std::string& counter) {
  if (counter == "requests") return true;  // the sum of lorv_requests_total
  for (const Family& f : families())
    for (const Series& s : f.series)
      if (counter == s.counter) return true;
  return false;
}

// Compares full metric names, with the lorv_ prefix, whereas handWritten compares the daemon's
// bare counter names.
bool familyNamed(const std::string& name) {
  for (const Family& f : families())
    if (name == f.name) return true;
  return false;
}

// A name the daemon may give a counter: lower case, digits and '_',
// starting with a letter.
bool plainName(const std::string& name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The size test comes first because the subtraction after it would wrap around for a string
// shorter than the suffix.
bool endsWith(const std::string& s, const char* suffix) {
  std::string t(suffix);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The family of a counter that has no hand-written one: lorv_<name>, a
// counter when the name ends in _total (a count that only grows), a gauge
// otherwise. Empty when the name cannot become one that promtool passes.
std::string genericFamily(const std::string& counter, const char*& type) {
  // Also keeps blanks and line feeds out of the name, which metricsText writes unescaped into the
  // HELP, TYPE and sample lines.
  if (!plainName(counter)) return std::string();
  const std::string name = "lorv_" + counter;
  // A counter called requests_total is not in the table, yet would become lorv_requests_total and
  // give that family a second header.
  if (familyNamed(name)) return std::string();
  const bool total = endsWith(counter, "_total");
  // promtool wants _total on every counter and on nothing else, and keeps
  // _count, _sum and _bucket for summaries and histograms.
  if (!total && (endsWith(counter, "_count") || endsWith(counter, "_sum") || endsWith(counter, "_bucket")))
    return std::string();
  // type is set only on this path; on an empty return the caller's value is left as it was.
  type = total ? "counter" : "gauge";
  return name;
}

}  // namespace

bool parseCounterLine(std::string_view line, std::pair<std::string, std::uint64_t>& out) {
  std::size_t space = line.find(' ');
  // Refuses an empty name, a line without a blank, and a blank with nothing after it. A second
  // blank fails the digit test below.
  if (space == 0 || space == std::string_view::npos || space + 1 >= line.size()) return false;
  std::uint64_t value = 0;
  for (std::size_t i = space + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return false;
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Unsigned arithmetic wraps, and a wrapped result divided by 10 no longer gives the old value.
    // 18446744073709551615 passes; with a final 6 instead, next becomes 0 and the line is refused.
    if (next / 10 != value) return false;  // overflow
    value = next;
  }
  // out is written only once the whole line has passed, so a false return leaves it untouched.
  out.first = std::string(line.substr(0, space));
  out.second = value;
  return true;
}

std::string metricsText(const CounterValues& values) {
  std::string text;
  for (const Family& f : families()) {
    std::string samples;
    for (const Series& s : f.series) {
      const std::uint64_t* v = find(values, s.counter);
      // A counter that was not sent loses just its own sample; the rest of the family still
      // appears.
      if (v != nullptr) samples += std::string(f.name) + s.labels + " " + std::to_string(*v) + "\n";
    }
    // The samples are gathered before the header so that a family with none leaves no bare HELP
    // and TYPE lines.
    if (samples.empty()) continue;
    text += std::string("# HELP ") + f.name + " " + f.help + "\n";
    text += std::string("# TYPE ") + f.name + " " + f.type + "\n";
    text += samples;
  }
  std::set<std::string> shown;
  for (const auto& v : values) {
    // insert reports false for a name already seen, so a repeated counter cannot produce a second
    // family of the same name.
    if (handWritten(v.first) || !shown.insert(v.first).second) continue;
    const char* type = nullptr;
    const std::string name = genericFamily(v.first, type);
    if (name.empty()) continue;
    text += "# HELP " + name + " The daemon's counter " + v.first + ".\n";
    text += "# TYPE " + name + " " + type + "\n";
    text += name + " " + std::to_string(v.second) + "\n";
  }
  return text;
}

}  // namespace lorvctl
