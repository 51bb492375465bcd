// BulkWork: how the control commands that cost a core for a long time (a
// listing, a stats report: 0.2 s for a list of 1 000 000 entries) share the
// machine with the packet path and with each other.
//
// bulkTurns() is the turn gate shared by all connections: a crowd of peers
// that list in a loop gets a CPU or two between them, taking turns in order,
// instead of every CPU the daemon may use. Against the packet loops the
// connection threads step back by their nice value (ThreadPriority.h).
//
// Locking rule: the gate locks itself (TurnGate.h).
#ifndef LORV_BULKWORK_H
#define LORV_BULKWORK_H

class TurnGate;

// Never destroyed: connection threads may still list while the process
// exits.
TurnGate& bulkTurns();

#endif  // LORV_BULKWORK_H
