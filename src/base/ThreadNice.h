// ThreadNice: how a thread whose work can wait steps back for the packet
// path. Raising a thread's nice value is what any process may do, without
// a capability or a resource limit, so it works under the shipped unit
// (which only has to let setpriority through its system call filter).
// Linux keeps the nice value per thread: this changes the calling thread
// alone, and threads it starts later inherit it.
//
// Locking rule: none; it touches only the calling thread.
#ifndef LORV_THREADNICE_H
#define LORV_THREADNICE_H

// The nice value of control connections: against the packet loops (nice 0)
// a busy connection gets about a tenth of a contended CPU, and a loop woken
// by a request preempts it instead of waiting for its time slice.
const int kControlNice = 10;

// Raises the calling thread's nice value by increment, up to 19; false
// (the value unchanged) when the kernel refuses.
bool raiseThreadNice(int increment);

// The calling thread's nice value.
int threadNice();

#endif  // LORV_THREADNICE_H
