// Receiving and line framing over real loopback connections: how segments,
// pending bytes, limits and the peer's close turn into lines and exceptions.
//
// The reading side is an accepted Socket; the peer is the connecting Socket
// and writes with plain send calls. Between two segments the test waits until
// the reader has taken every byte so far, so each segment is a read of its
// own. Calling closeImmediate() on the reader in the middle of a case proves
// that the reads after it make no system call: one that did would fail with
// "Bad file descriptor".
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Socket.h"

namespace {

using std::chrono::milliseconds;

struct Pair {
  std::unique_ptr<Socket> listener, peer, reader;
  Pair() {
    listener.reset(new Socket());
    listener->bind(Socket::ADDR_LOCALHOST, 0);
    listener->listen(10);
    peer.reset(new Socket());
    EXPECT_TRUE(peer->connect(Socket::ADDR_LOCALHOST, static_cast<int>(listener->getPortNum())));
    reader.reset(listener->accept());
  }
};

int queued(int fd, unsigned long request) {
  int n = 0;
  if (fd < 0 || ioctl(fd, request, &n) != 0) return 0;
  return n;
}

// True once every byte the peer sent has been acknowledged and taken out of
// the reader's receive queue.
bool waitTaken(const Pair& p, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    if (queued(p.peer->fd(), SIOCOUTQ) == 0 && queued(p.reader->fd(), FIONREAD) == 0) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// True once n bytes wait in the reader's receive queue.
bool waitArrived(const Pair& p, int n, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    if (queued(p.reader->fd(), FIONREAD) >= n) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

struct Op {
  enum Kind { LINE, RECV, CLOSE_SELF } kind;
  int max = 0;
  char term = '\n';
};
Op line(int max = 1024, char term = '\n') { return {Op::LINE, max, term}; }
Op recv(int max) { return {Op::RECV, max, '\n'}; }
Op closeSelf() { return {Op::CLOSE_SELF, 0, '\n'}; }

// What one read produced: the returned text, or the exception's class, its
// data (line exceptions) or message (others) and its what() text.
struct Outcome {
  std::string kind;  // "text", "LineTooLong", "Incomplete", "Closed", "SysCall", "Exception"
  std::string text;
  std::string what;
};

Outcome text(const std::string& s) { return {"text", s, ""}; }
Outcome tooLong(const std::string& data, const char* sig) { return {"LineTooLong", data, sig}; }
Outcome incomplete(const std::string& data, const char* sig) { return {"Incomplete", data, sig}; }

const char kSigChar[] = "std::string Socket::recv_line(int, char)";
const char kSigRecv[] = "std::string Socket::_recv(int)";
const Outcome kClosed = {"Closed", "Socket closed", kSigRecv};
const Outcome kBadFd = {"SysCall", "Sock::recv(): Bad file descriptor", kSigRecv};
const Outcome kDone = {"skip", "", ""};  // for CLOSE_SELF

Outcome perform(Socket& s, const Op& op) {
  try {
    switch (op.kind) {
      case Op::LINE: return text(s.recv_line(op.max, op.term));
      case Op::RECV: return text(s.recv(op.max));
      case Op::CLOSE_SELF: s.closeImmediate(); return kDone;
    }
  } catch (const Socket::LineTooLongException& e) {
    return {"LineTooLong", e.data(), e.what()};
  } catch (const Socket::IncompleteLastLineException& e) {
    return {"Incomplete", e.data(), e.what()};
  } catch (const Socket::ClosedException& e) {
    return {"Closed", e.getMsg(), e.what()};
  } catch (const Socket::SysCallException& e) {
    return {"SysCall", e.getMsg(), e.what()};
  } catch (const Socket::Exception& e) {
    return {"Exception", e.getMsg(), e.what()};
  }
  return {"none", "", ""};
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 32) out += "\\x" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out.size() > 80 ? out.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

// what() reads "Socket.cpp:<line>:<signature>: <message>".
bool thrownBy(const std::string& what, const std::string& signature) {
  const std::string file = "Socket.cpp:";
  if (what.compare(0, file.size(), file) != 0) return false;
  std::size_t at = file.size(), digits = at;
  while (digits < what.size() && isdigit(static_cast<unsigned char>(what[digits]))) ++digits;
  if (digits == at) return false;
  return what.compare(digits, signature.size() + 3, ":" + signature + ": ") == 0;
}

// Waits for a reading thread; one that hangs is released by closing its
// socket, and one that does not even return then (a busy loop) leaves no way
// to go on.
template <typename T>
bool finishes(std::future<T>& f, Socket& reader) {
  if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  reader.closeImmediate();
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    fprintf(stderr, "a reader never returned, even after its socket was closed\n");
    std::_Exit(1);
  }
  return false;
}

struct Case {
  const char* name;
  std::vector<std::string> segments;
  bool peerCloses;
  std::vector<Op> ops;
  std::vector<Outcome> want;  // one per op
};

void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(c.ops.size(), c.want.size());
  Pair p;
  ASSERT_TRUE(p.reader);

  // A single segment is in the reader's queue before the first read, so
  // that read sees all of it.
  if (c.segments.size() == 1) {
    ASSERT_EQ(p.peer->send(c.segments[0]), static_cast<int>(c.segments[0].size()));
    ASSERT_TRUE(waitArrived(p, static_cast<int>(c.segments[0].size())));
  }
  std::future<std::vector<Outcome>> done = std::async(std::launch::async, [&] {
    std::vector<Outcome> got;
    for (const Op& op : c.ops) got.push_back(perform(*p.reader, op));
    return got;
  });
  if (c.segments.size() > 1) {
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      p.peer->send(c.segments[i]);
      if (i + 1 < c.segments.size()) {
        EXPECT_TRUE(waitTaken(p)) << "segment " << i << " not read";
      }
    }
  }
  if (c.peerCloses) p.peer->closeImmediate();
  if (!finishes(done, *p.reader)) FAIL() << "reader still blocked";
  std::vector<Outcome> got = done.get();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("op " + std::to_string(i));
    const Outcome& w = c.want[i];
    if (w.kind == "skip") continue;
    EXPECT_EQ(got[i].kind, w.kind) << shown(got[i].text);
    EXPECT_EQ(got[i].text, w.text) << "got '" << shown(got[i].text) << "' want '"
                                   << shown(w.text) << "'";
    if (w.kind != "text") {
      EXPECT_TRUE(thrownBy(got[i].what, w.what)) << got[i].what;
    }
  }
}

const std::string kA1023(1023, 'a');
const std::string kA1024(1024, 'a');
const std::string kLong2000(2000, 'b');

TEST(SocketFraming, LinesAcrossSegmentsAndPendingBytes) {
  const Case cases[] = {
      {"whole line in one segment", {"ping\n"}, false, {line()}, {text("ping\n")}},
      {"line split over two segments", {"pi", "ng\n"}, false, {line()}, {text("ping\n")}},
      {"second line served from pending bytes",
       {"ping\nlist\n"},
       false,
       {line(), closeSelf(), line(), line()},
       {text("ping\n"), kDone, text("list\n"), kBadFd}},
      {"pending start of a line completed by the next segment",
       {"ping\nli", "st\n"},
       true,
       {line(), line(), line()},
       {text("ping\n"), text("list\n"), kClosed}},
      {"byte terminator other than line feed",
       {"a;b\n;"},
       true,
       {line(1024, ';'), line(1024, ';'), line(1024, ';')},
       {text("a;"), text("b\n;"), kClosed}},
      {"zero bytes are data",
       {std::string("a\0b\n\0", 5), std::string("c\n", 2)},
       false,
       {line(), line()},
       {text(std::string("a\0b\n", 4)), text(std::string("\0c\n", 3))}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(SocketFraming, LengthLimit) {
  const Case cases[] = {
      {"1023 bytes and the terminator fit", {kA1023 + "\n"}, false, {line()}, {text(kA1023 + "\n")}},
      {"1024 bytes before the terminator are too long",
       {kA1024 + "\nnext\n"},
       false,
       {line(), line(), line()},
       {tooLong(kA1024, kSigChar), text("\n"), text("next\n")}},
      {"over-long line gathered from several reads, rest read as a line",
       {kLong2000.substr(0, 600), kLong2000.substr(600) + "\nping\n"},
       false,
       {line(), line(), line()},
       {tooLong(kLong2000.substr(0, 1024), kSigChar), text(kLong2000.substr(1024) + "\n"),
        text("ping\n")}},
      {"limit 0 reads nothing and keeps the pending bytes",
       {"a\nb\n"},
       false,
       {line(), closeSelf(), line(0), line(-5), line()},
       {text("a\n"), kDone, tooLong("", kSigChar), tooLong("", kSigChar), text("b\n")}},
      {"limit below the pending bytes takes only the limit and puts the rest back in order",
       {"z\nab\ncd\nef"},
       false,
       {line(), closeSelf(), line(4), line(2), line(), recv(100), recv(100)},
       {text("z\n"), kDone, text("ab\n"), tooLong("cd", kSigChar), text("\n"), text("ef"),
        kBadFd}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(SocketFraming, PeerClosing) {
  const Case cases[] = {
      {"close after part of a line", {"abc"}, true, {line()}, {incomplete("abc", kSigChar)}},
      {"close with nothing sent", {""}, true, {line(), recv(10)}, {kClosed, kClosed}},
      {"close after whole lines",
       {"one\ntwo\n"},
       true,
       {line(), line(), line()},
       {text("one\n"), text("two\n"), kClosed}},
      {"partial line gathered from pending bytes and a read",
       {"x\nab", "cd"},
       true,
       {line(), line()},
       {text("x\n"), incomplete("abcd", kSigChar)}},
  };
  for (const Case& c : cases) runCase(c);
}

TEST(SocketFraming, RawReads) {
  const std::string big(40000, 'q');
  const Case cases[] = {
      {"recv hands out pending bytes without a read",
       {"x\n0123456789"},
       false,
       {line(), closeSelf(), recv(5), recv(100), recv(100)},
       {text("x\n"), kDone, text("01234"), text("56789"), kBadFd}},
      {"one read asks for at most 16384 bytes",
       {big},
       false,
       {recv(100000), recv(100000), recv(100000)},
       {text(big.substr(0, 16384)), text(big.substr(0, 16384)), text(big.substr(0, 40000 - 32768))}},
      {"recv below 1 reads nothing", {"ab"}, false, {recv(0), recv(10)}, {text(""), text("ab")}},
  };
  for (const Case& c : cases) runCase(c);
}

// Two threads reading lines from one connection: the receive lock is held
// for a whole line, so neither ever returns a piece of the other's line.
TEST(SocketFraming, ConcurrentReadersNeverTearLines) {
  Pair p;
  ASSERT_TRUE(p.reader);
  std::multiset<std::string> sent;
  std::string stream;
  for (int i = 0; i < 2000; ++i) {
    std::string l = "line-" + std::to_string(i) + std::string(i % 37, 'x') + "\n";
    sent.insert(l);
    stream += l;
  }
  auto readAll = [&] {
    std::vector<std::string> got;
    try {
      for (;;) got.push_back(p.reader->recv_line(1024, '\n'));
    } catch (const Socket::ClosedException&) {
    }
    return got;
  };
  auto a = std::async(std::launch::async, readAll);
  auto b = std::async(std::launch::async, readAll);
  // Odd-sized writes so that reads end in the middle of lines.
  for (std::size_t at = 0; at < stream.size(); at += 777) p.peer->send(stream.substr(at, 777));
  p.peer->closeImmediate();
  std::multiset<std::string> got;
  for (auto* f : {&a, &b}) {
    EXPECT_TRUE(finishes(*f, *p.reader));
    for (const std::string& l : f->get()) got.insert(l);
  }
  EXPECT_EQ(got, sent);
}

}  // namespace

namespace {

// hasPendingLine answers from the bytes already taken from the kernel only:
// the control connection relies on it to send its batched replies before a
// read that would wait.
TEST(SocketFraming, PendingLineIsSeenOnlyInBytesAlreadyReceived) {
  Pair p;
  ASSERT_EQ(::send(p.peer->fd(), "ping\nli", 7, 0), 7);
  EXPECT_FALSE(p.reader->hasPendingLine(1024, '\n')) << "nothing has been read from the kernel yet";
  EXPECT_EQ(p.reader->recv_line(1024, '\n'), "ping\n");
  EXPECT_FALSE(p.reader->hasPendingLine(1024, '\n')) << "only a partial line is pending";
  ASSERT_EQ(::send(p.peer->fd(), "st\nstats\nx", 10, 0), 10);
  EXPECT_EQ(p.reader->recv_line(1024, '\n'), "list\n");
  EXPECT_TRUE(p.reader->hasPendingLine(1024, '\n'));
  EXPECT_FALSE(p.reader->hasPendingLine(3, '\n')) << "the terminator lies beyond the limit";
  EXPECT_EQ(p.reader->recv_line(1024, '\n'), "stats\n");
  EXPECT_FALSE(p.reader->hasPendingLine(1024, '\n'));
}

}  // namespace
