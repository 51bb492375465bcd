// HttpLineGuard: recognises the lines of an HTTP request arriving on the
// control port. A web page can make a browser on this host send a request to
// 127.0.0.1 at the control port; without this check every line of its body
// would run as a command, allow included, since a line the protocol does not
// know only gets an error reply and the connection stays open. A control
// connection ends at the first such line.
//
// The patterns are chosen so that no line a client of the control protocol
// sends can ever match them:
//   - a request line is METHOD SP TARGET SP "HTTP/" DIGIT "." DIGIT, where
//     METHOD is upper-case letters and '-' (every registered method is), and
//     TARGET is one or more visible ASCII characters. Command words are lower
//     case or "?", and are compared case-sensitively, so a command line never
//     starts with such a METHOD.
//   - a header line is a field name (one or more token characters, no space)
//     immediately followed by ':' and then a space, a tab or the end of the
//     line. A command line starts with its command word followed by a space
//     or the end, and no command word contains ':'.
// Trailing white space (as isspace() sees it in the C locale, the carriage
// return of an HTTP line included) is ignored, so raw and trimmed lines give
// the same answer.
//
// Plain functions over bytes: no state, no locks, callable from any thread.
#ifndef LORV_HTTPLINEGUARD_H
#define LORV_HTTPLINEGUARD_H

#include <string>

bool isHttpRequestLine(const std::string& line);
bool isHttpHeaderLine(const std::string& line);
// Either of the two.
bool isHttpLine(const std::string& line);

// For the head of a line cut off for being too long, whose end is unknown:
// whether it begins as a request line does (METHOD SP and at least one
// TARGET character) or as a header line (a field name, ':', then a space, a
// tab or the end of the head). Padding can push the "HTTP/1.1" of a request
// line, or a command, past the cut; the beginning is what gives it away.
bool isHttpLineHead(const std::string& head);

#endif  // LORV_HTTPLINEGUARD_H
