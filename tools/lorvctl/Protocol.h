// Protocol: the few facts about lorv's control protocol that lorvctl relies
// on, as plain functions over text: where the daemon listens, how long a
// request line may be, which reply lines end a reply, and how a command is
// put together from its words.
//
// Locking rule: pure functions over their arguments; no shared state.
#ifndef LORVCTL_PROTOCOL_H
#define LORVCTL_PROTOCOL_H

#include <string>
#include <string_view>
#include <vector>

namespace lorvctl {

const int kDefaultPort = 5341;
const char kDaemonAddress[] = "127.0.0.1";
// The daemon's control socket as the packaged unit makes it.
const char kDefaultSocketPath[] = "/run/lorv/lorv.sock";

// The daemon reads lines of at most 1024 bytes with their line feed; a longer
// one gets no reply at all and its tail is run as a command of its own.
const std::size_t kMaxCommandBytes = 1023;

// The line that ends a successful reply.
bool isOkLine(std::string_view line);
// An error line ends a failed reply; no data line looks like one.
bool isErrorLine(std::string_view line);

// The words joined by single spaces, as the daemon will split them again.
// Empty (with why set) when the line could not be sent as one request that
// gets exactly one reply: nothing but blanks (the daemon answers nothing),
// a line feed inside a word (two requests), or over kMaxCommandBytes.
std::string commandLine(const std::vector<std::string>& words, std::string& why);

}  // namespace lorvctl

#endif  // LORVCTL_PROTOCOL_H
