// ProgressBar: a one-line bar on a terminal for a long load, redrawn in
// place at most ten times a second, and wiped when the load ends so that
// the rejected-line report that follows reads cleanly.
//
// Locking rule: used by one thread (the loader's reply reader).
#ifndef LORVCTL_PROGRESSBAR_H
#define LORVCTL_PROGRESSBAR_H

#include <stdio.h>

#include <chrono>
#include <string>

namespace lorvctl {

// Loads smaller than this finish before a bar would be any use.
const std::size_t kProgressMinEntries = 50000;

// Whether a load of total entries shows a bar on a stream that is or is not
// a terminal.
bool wantProgress(bool isTerminal, std::size_t total);

// "[#####.....]  50%  500000/1000000" for a bar of width cells.
std::string progressLine(std::size_t done, std::size_t total, int width);

class ProgressBar {
 public:
  // Draws on out, which the caller keeps open.
  ProgressBar(FILE* out, std::size_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Cheap enough to call for every reply.
  void update(std::size_t done);
  // Wipes the bar; the destructor does so too.
  void finish();

 private:
  FILE* m_out;
  std::size_t m_total;
  bool m_shown;
  std::chrono::steady_clock::time_point m_next;
};

}  // namespace lorvctl

#endif  // LORVCTL_PROGRESSBAR_H
