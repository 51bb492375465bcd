// ThreadPriority: how lorv's threads share the CPUs. The packet loops ask
// for the lowest real-time priority, so that a request is judged as soon as
// it arrives rather than after another task's time slice; the control
// connections raise their nice value, so that their work (a listing, a
// load, a crowd of allow/deny) steps back for the packet loops and for the
// DHCP server next to lorv. Linux keeps both per thread: each call changes
// the calling thread alone.
//
// Locking rule: none; each call touches only the calling thread.
#ifndef LORV_THREADPRIORITY_H
#define LORV_THREADPRIORITY_H

// Raises the calling thread's nice value by increment, up to 19; false
// (the value unchanged) when the kernel refuses. Needs no privilege.
bool raiseThreadNice(int increment);

// The calling thread's nice value.
int threadNice();

// Puts the calling thread under SCHED_FIFO at the lowest priority, with
// SCHED_RESET_ON_FORK so that nothing it starts inherits the policy; false
// (the policy unchanged) without the privilege: CAP_SYS_NICE, or a
// real-time priority limit (RLIMIT_RTPRIO) of at least 1, which is what
// the unit grants.
bool runRealTime();

#endif  // LORV_THREADPRIORITY_H
