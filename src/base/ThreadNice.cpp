#include "ThreadNice.h"

#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

int threadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 ? nice : 0;
}

bool raiseThreadNice(int increment) {
  int target = threadNice() + increment;
  if (target > 19) target = 19;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target) == 0;
}
