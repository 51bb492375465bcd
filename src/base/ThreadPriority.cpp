#include "ThreadPriority.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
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

bool runRealTime() {
  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}
