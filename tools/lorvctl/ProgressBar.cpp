#include "ProgressBar.h"

namespace lorvctl {

namespace {
const int kWidth = 40;
const std::chrono::milliseconds kInterval(100);
}  // namespace

bool wantProgress(bool isTerminal, std::size_t total) {
  return isTerminal && total >= kProgressMinEntries;
}

std::string progressLine(std::size_t done, std::size_t total, int width) {
  if (done > total) done = total;
  std::size_t filled = total == 0 ? static_cast<std::size_t>(width) : done * static_cast<std::size_t>(width) / total;
  unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
  std::string line = "[";
  line.append(filled, '#');
  line.append(static_cast<std::size_t>(width) - filled, '.');
  char tail[64];
  snprintf(tail, sizeof tail, "] %3u%%  %zu/%zu", percent, done, total);
  line += tail;
  return line;
}

ProgressBar::ProgressBar(FILE* out, std::size_t total)
    : m_out(out), m_total(total), m_shown(false), m_next(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(std::size_t done) {
  // Reading the clock for every one of a million replies would cost more
  // than the bar is worth.
  if ((done & 1023) != 0 && done != m_total) return;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (now < m_next && done != m_total) return;
  m_next = now + kInterval;
  fprintf(m_out, "\rloading %s", progressLine(done, m_total, kWidth).c_str());
  fflush(m_out);
  m_shown = true;
}

void ProgressBar::finish() {
  if (!m_shown) return;
  // Carriage return, clear to the end of the line.
  fputs("\r\033[K", m_out);
  fflush(m_out);
  m_shown = false;
}

}  // namespace lorvctl
