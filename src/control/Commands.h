// Commands: the handlers of the control commands, one per row of the
// command table (CommandTable.h), which says how each is reached. Each runs
// on the connection's thread against the connection's allow-list, list
// writer and reply buffer.
//
// Locking rule: none of their own; the allow-list, the list writer, the
// turn gate and the debug switch lock themselves.
#ifndef LORV_COMMANDS_H
#define LORV_COMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class Client;

namespace commands {

typedef std::vector<std::string> Args;

void clear(Client& connection, const Args& args);
void ping(Client& connection, const Args& args);
void allow(Client& connection, const Args& args);
void deny(Client& connection, const Args& args);
void begin(Client& connection, const Args& args);
void commit(Client& connection, const Args& args);
void abort(Client& connection, const Args& args);
void list(Client& connection, const Args& args);
void stats(Client& connection, const Args& args);
void debug(Client& connection, const Args& args);
void counters(Client& connection, const Args& args);
void help(Client& connection, const Args& args);
void stale(Client& connection, const Args& args);

// list's reply for the entries of table size (-1: all) whose last decision
// is stamped at most decidedBy (HwAddrHash::kAnyStamp: every entry), a
// chunk per turn; ends with "ok", or the error line of a listing ended.
void sendListing(Client& connection, int size, uint32_t decidedBy);
void refused(Client& connection, const Args& args);
void explain(Client& connection, const Args& args);

// The error text of a listing ended by a commit: superseded lists are kept
// for at most HashManager::kMaxPinned listings still on them, and this one
// was on the oldest.
extern const char kListingReplaced[];

// The reply buffer room a listing fills: just under the flush size, then
// one chunk's lines. The connection keeps that much between sends.
size_t listingReplyRoom();

}  // namespace commands

#endif  // LORV_COMMANDS_H
