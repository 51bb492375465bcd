// thread_freeze TID SECONDS: stops the one thread TID (not its process, as
// SIGSTOP would) for SECONDS, then lets it go on: a wedged loop, as far as
// the rest of the process can tell.
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: thread_freeze TID SECONDS\n");
    return 2;
  }
  pid_t tid = static_cast<pid_t>(atoi(argv[1]));
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 || ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    perror("thread_freeze: ptrace");
    return 1;
  }
  int status;
  if (waitpid(tid, &status, __WALL) != tid) {
    perror("thread_freeze: waitpid");
    return 1;
  }
  printf("frozen\n");
  fflush(stdout);
  sleep(static_cast<unsigned>(atoi(argv[2])));
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return 0;
}
