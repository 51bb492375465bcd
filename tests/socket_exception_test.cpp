// The Socket::Exception family on its own: composed texts, errno handling,
// copies and the catch hierarchy the control connection relies on.
#include <errno.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Socket.h"

namespace {

// Checks the exception classes nested in Socket without opening a connection: each test builds or
// throws them directly and reads back what(), getMsg(), getErrno() and data(). Text tests use
// fixed file names, signatures and line numbers, so the expected strings are exact. The copy and
// catch tests loop over one shared table of throwing callables and sort the results by which
// handler is entered. Tests that depend on errno set it themselves just before building the
// exception.
const char kSendSig[] = "int Socket::send(const std::string&)";

// One of each class, made the way the socket layer makes them.
struct Made {
  // CatchHierarchy compares this text with class names to decide which handlers must match, so a
  // changed spelling in the table changes what that test expects.
  const char* name;
  std::function<void()> raise;
};

// The lambdas capture nothing and build a new exception on each call, so one entry can be raised
// repeatedly; CatchHierarchy raises each one four times.
std::vector<Made> allSix() {
  return {
      {"Exception", [] { throw Socket::Exception("plain", "F.cpp", "f()", 1); }},
      {"SysCallException",
       [] { throw Socket::SysCallException(EBADF, "Sock::recv()", "F.cpp", "f()", 2); }},
      {"ClosedException", [] { throw Socket::ClosedException("Socket closed", "F.cpp", "f()", 3); }},
      {"DataException", [] { throw Socket::DataException("data", "F.cpp", "f()", 4, "d"); }},
      {"LineTooLongException",
       [] { throw Socket::LineTooLongException("long", "F.cpp", "f()", 5, "abc"); }},
      {"IncompleteLastLineException",
       [] { throw Socket::IncompleteLastLineException("partial", "F.cpp", "f()", 6, "ab"); }},
  };
}

TEST(SocketException, WhatJoinsFileLineSignatureAndMessage) {
  struct Case {
    int line;
    const char* file;
    const char* msg;
    const char* want;
  } cases[] = {
      {243, "F", "Socket closed", "F:243:int Socket::send(const std::string&): Socket closed"},
      {-1, "Socket.cpp", "m", "Socket.cpp:-1:int Socket::send(const std::string&): m"},
      {0, "", "", ":0:int Socket::send(const std::string&): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Socket::ClosedException closed(c.msg, c.file, kSendSig, c.line);
    EXPECT_STREQ(closed.what(), c.want);
    // getMsg() returns the message alone, without the location prefix that what() adds.
    EXPECT_EQ(closed.getMsg(), c.msg);
    // Every class composes the same way; only the base defines what().
    Socket::LineTooLongException tooLong(c.msg, c.file, kSendSig, c.line, "data");
    EXPECT_STREQ(tooLong.what(), c.want);
    Socket::Exception base(c.msg, c.file, kSendSig, c.line);
    EXPECT_STREQ(base.what(), c.want);
  }
}

TEST(SocketException, SysCallAppendsTheErrorTextOfErrno) {
  // This constructor takes no error number and reads errno, so the assignment must come right
  // before it; a library call in between could change the value.
  errno = EBADF;
  Socket::SysCallException bad("Sock::recv()", "Socket.cpp", "std::string Socket::_recv(int)", 7);
  EXPECT_EQ(bad.getErrno(), EBADF);
  EXPECT_EQ(bad.getMsg(), "Sock::recv(): Bad file descriptor");
  EXPECT_STREQ(bad.what(),
               "Socket.cpp:7:std::string Socket::_recv(int): Sock::recv(): Bad file descriptor");

  // With errno 0 nothing is appended, not even the ": " separator, so the message stays
  // "Sock::recv()".
  errno = 0;
  Socket::SysCallException none("Sock::recv()", "Socket.cpp", "f()", 8);
  EXPECT_EQ(none.getErrno(), 0);
  EXPECT_EQ(none.getMsg(), "Sock::recv()");
  EXPECT_STREQ(none.what(), "Socket.cpp:8:f(): Sock::recv()");
}

TEST(SocketException, SysCallTextForUnusualErrorNumbers) {
  // The GNU strerror_r writes unknown numbers into the caller's buffer
  // instead of returning a static text.
  errno = 0;
  Socket::SysCallException unknown(9999, "Sock::send()", "F", "f()", 1);
  EXPECT_EQ(unknown.getErrno(), 9999);
  EXPECT_EQ(unknown.getMsg(), "Sock::send(): Unknown error 9999");

  // A negative number is kept for getErrno() but adds no error text, unlike the unknown positive
  // 9999 above.
  Socket::SysCallException negative(-3, "Sock::send()", "F", "f()", 1);
  EXPECT_EQ(negative.getErrno(), -3);
  EXPECT_EQ(negative.getMsg(), "Sock::send()");

  // The explicit number wins over whatever errno holds by then.
  errno = EINTR;
  Socket::SysCallException saved(ECONNREFUSED, "Sock::connect()", "F", "f()", 1);
  EXPECT_EQ(saved.getErrno(), ECONNREFUSED);
  EXPECT_EQ(saved.getMsg(), "Sock::connect(): Connection refused");
}

TEST(SocketException, DataIsKeptAndMayBeEmpty) {
  Socket::LineTooLongException empty("m", "F", "f()", 1, "");
  EXPECT_EQ(empty.data(), "");
  // The explicit length 3 keeps the zero byte and the "b"; built from the literal alone, the
  // string would end after "a".
  std::string withNul("a\0b", 3);
  Socket::IncompleteLastLineException partial("m", "F", "f()", 1, withNul);
  EXPECT_EQ(partial.data(), withNul);
}

// Callers catch ClosedException by value too.
static_assert(std::is_copy_constructible<Socket::Exception>::value &&
                  std::is_copy_constructible<Socket::SysCallException>::value &&
                  std::is_copy_constructible<Socket::ClosedException>::value &&
                  std::is_copy_constructible<Socket::DataException>::value &&
                  std::is_copy_constructible<Socket::LineTooLongException>::value &&
                  std::is_copy_constructible<Socket::IncompleteLastLineException>::value,
              "socket exceptions are copied");

TEST(SocketException, CopiesCarryEveryField) {
  for (const Made& m : allSix()) {
    SCOPED_TRACE(m.name);
    // Handlers are tried in order, so the base class must come last or it would take every entry.
    // Both line exceptions land in the DataException handler and are copied as that type, which
    // must still preserve data, message and what().
    try {
      m.raise();
      FAIL() << "nothing thrown";
    } catch (const Socket::SysCallException& e) {
      const Socket::SysCallException* copy = new Socket::SysCallException(e);
      Socket::SysCallException second(*copy);
      delete copy;  // the second copy owns its own texts
      EXPECT_EQ(second.getErrno(), e.getErrno());
      EXPECT_EQ(second.getMsg(), e.getMsg());
      EXPECT_STREQ(second.what(), e.what());
    } catch (const Socket::DataException& e) {
      Socket::DataException* copy = new Socket::DataException(e);
      Socket::DataException second(*copy);
      delete copy;
      EXPECT_EQ(second.data(), e.data());
      EXPECT_EQ(second.getMsg(), e.getMsg());
      EXPECT_STREQ(second.what(), e.what());
    } catch (const Socket::ClosedException& e) {
      Socket::ClosedException second(e);
      // These literals repeat the ClosedException entry in allSix(), including its line number 3,
      // and must change together with it.
      EXPECT_EQ(second.getMsg(), "Socket closed");
      EXPECT_STREQ(second.what(), "F.cpp:3:f(): Socket closed");
    } catch (const Socket::Exception& e) {
      Socket::Exception second(e);
      EXPECT_EQ(second.getMsg(), e.getMsg());
      EXPECT_STREQ(second.what(), e.what());
    }
  }
}

TEST(SocketException, CatchHierarchy) {
  for (const Made& m : allSix()) {
    SCOPED_TRACE(m.name);
    bool asSocketException = false, asStdException = false;
    try {
      m.raise();
    } catch (const Socket::Exception& e) {
      asSocketException = true;
    }
    try {
      m.raise();
    } catch (const std::exception& e) {
      // Besides being caught as std::exception, the object must give non-empty text through that
      // base reference.
      asStdException = e.what()[0] != '\0';
    }
    EXPECT_TRUE(asSocketException);
    EXPECT_TRUE(asStdException);

    const std::string name = m.name;
    bool asData = false;
    try {
      // The inner handler records a match; the outer one swallows the classes that don't match, so
      // they can't escape and end the test before the flag is checked.
      try {
        m.raise();
      } catch (const Socket::DataException& e) {
        asData = true;
      }
    } catch (const Socket::Exception&) {
    }
    EXPECT_EQ(asData, name == "DataException" || name == "LineTooLongException" ||
                          name == "IncompleteLastLineException");

    bool asClosed = false;
    try {
      try {
        m.raise();
      } catch (const Socket::ClosedException&) {
        asClosed = true;
      }
    } catch (const Socket::Exception&) {
    }
    // ClosedException must match alone: a SysCallException or a line exception entering this
    // handler would be mistaken for an ordinary close.
    EXPECT_EQ(asClosed, name == "ClosedException");
  }
}

}  // namespace
