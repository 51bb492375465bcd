#include "Counters.h"

#include <algorithm>

#include "Mutex.h"


namespace lorv {

Counters counters;

namespace {

// Never destroyed: a part may leave it while the process exits.
struct Registry {
  Mutex mutex{"Counters registry"};
  std::vector<const CounterSource*> sources GUARDED_BY(mutex);
};

// Built on first call, so a registration made during static initialization of another file still
// finds a constructed list.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void appendProcessCounters(CounterList& out) {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  out.emplace_back("requests", get(counters.requests));
  out.emplace_back("accepted", get(counters.accepted));
  out.emplace_back("denied", get(counters.denied));
  out.emplace_back("tagged", get(counters.tagged));
  out.emplace_back("malformed", get(counters.malformed));
  out.emplace_back("verdict_errors", get(counters.verdictErrors));
  out.emplace_back("overruns", get(counters.overruns));
  out.emplace_back("connections_opened", get(counters.connectionsOpened));
  out.emplace_back("connections_open", get(counters.connectionsOpen));
  out.emplace_back("commands", get(counters.commands));
  out.emplace_back("command_errors", get(counters.commandErrors));
}

CounterRegistration::CounterRegistration(const CounterSource& source) : m_source(source) {
  Registry& r = registry();
  Mutex::Holder hold(r.mutex);
  r.sources.push_back(&m_source);
}

CounterRegistration::~CounterRegistration() {
  Registry& r = registry();
  Mutex::Holder hold(r.mutex);
  r.sources.erase(std::find(r.sources.begin(), r.sources.end(), &m_source));
}

void appendRegisteredCounters(CounterList& out) {
  Registry& r = registry();
  Mutex::Holder hold(r.mutex);
  for (const CounterSource* source : r.sources) source->appendCounters(out);
}

std::string countersLogText(const CounterList& list) {
  std::string text;
  for (const auto& c : list) {
    if (!text.empty()) text += ", ";
    text += c.first + " " + std::to_string(c.second);
  }
  return text;
}

}  // namespace lorv
