#include "Metrics.h"

namespace lorvctl {

namespace {

struct Series {
  const char* counter;  // the daemon's name
  const char* labels;   // "" or {name="value"}
};

struct Family {
  const char* name;
  const char* type;
  const char* help;
  std::vector<Series> series;
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"lorv_requests_total", "counter",
       "DHCP/BOOTP requests judged since start, by verdict (improperly formatted ones are denied).",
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
      {"lorv_log_lines_dropped_total", "counter", "Log lines dropped because the log output did not keep up.",
       {{"log_dropped", ""}}},
  };
  return table;
}

const std::uint64_t* find(const CounterValues& values, const char* name) {
  for (const auto& v : values)
    if (v.first == name) return &v.second;
  return nullptr;
}

}  // namespace

bool parseCounterLine(std::string_view line, std::pair<std::string, std::uint64_t>& out) {
  std::size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos || space + 1 >= line.size()) return false;
  std::uint64_t value = 0;
  for (std::size_t i = space + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return false;
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != value) return false;  // overflow
    value = next;
  }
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
      if (v != nullptr) samples += std::string(f.name) + s.labels + " " + std::to_string(*v) + "\n";
    }
    if (samples.empty()) continue;
    text += std::string("# HELP ") + f.name + " " + f.help + "\n";
    text += std::string("# TYPE ") + f.name + " " + f.type + "\n";
    text += samples;
  }
  return text;
}

}  // namespace lorvctl
