// The HTTP line check that ends a control connection: which lines are HTTP,
// and that no command line, whatever its arguments, ever looks like one.
#include "HttpLineGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string line;
  bool request;
  bool header;
};

TEST(HttpLineGuard, TableOfLines) {
  const std::vector<Case> cases = {
      // Request lines as browsers and HTTP tools send them.
      {"GET / HTTP/1.1", true, false},
      {"GET / HTTP/1.1\r", true, false},
      {"POST /x HTTP/1.0", true, false},
      {"OPTIONS * HTTP/1.1", true, false},
      {"PRI * HTTP/2.0", true, false},
      {"GET http://127.0.0.1:5341/allow?x=1 HTTP/1.1", true, false},
      {"VERSION-CONTROL /a HTTP/1.1", true, false},
      // Near misses: not a request line.
      {"GET /", false, false},
      {"GET / HTTP/1", false, false},
      {"GET / HTTP/1.12", false, false},
      {"GET / HTTP/a.1", false, false},
      {"GET / http/1.1", false, false},
      {"GET  / HTTP/1.1", false, false},
      {"GET / HTTP/1.1 x", false, false},
      {"get / HTTP/1.1", false, false},
      {"Get / HTTP/1.1", false, false},
      {" GET / HTTP/1.1", false, false},
      {"GET /a\tb HTTP/1.1", false, false},
      {std::string("GET /\x01 HTTP/1.1"), false, false},
      {"G3T / HTTP/1.1", false, false},
      {"/ HTTP/1.1", false, false},
      // Header lines.
      {"Host: 127.0.0.1:5341", false, true},
      {"Host: 127.0.0.1:5341\r", false, true},
      {"Content-Length: 12", false, true},
      {"User-Agent:\tcurl/7.88", false, true},
      {"X-Empty:", false, true},
      {"X-Empty: \r", false, true},
      {"sec-fetch-mode: no-cors", false, true},
      {"a!#$%&'*+-.^_`|~9: v", false, true},
      // Near misses: not a header line.
      {"Host:127.0.0.1", false, false},
      {"Host : x", false, false},
      {"Ho st: x", false, false},
      {": x", false, false},
      {":", false, false},
      {" Host: x", false, false},
      {"Ho\"st: x", false, false},
      {"Host", false, false},
      {"", false, false},
      {"\r", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHttpRequestLine(c.line), c.request) << "'" << c.line << "'";
    EXPECT_EQ(isHttpHeaderLine(c.line), c.header) << "'" << c.line << "'";
    EXPECT_EQ(isHttpLine(c.line), c.request || c.header) << "'" << c.line << "'";
  }
}

// Every command word with arguments chosen to look as much like HTTP as
// possible: none of these lines may end a control connection.
TEST(HttpLineGuard, NoCommandLineMatches) {
  const std::vector<std::string> words = {"clear", "ping", "allow", "deny", "list",
                                          "stats", "debug", "help",  "?"};
  const std::vector<std::string> tails = {"",
                                          " ",
                                          " / HTTP/1.1",
                                          " * HTTP/2.0",
                                          " 00:11:22:33:44:55 HTTP/1.1",
                                          " 0a: HTTP/1.0",
                                          " Host: 127.0.0.1:5341",
                                          " x: y",
                                          "  HTTP/1.1",
                                          " 3",
                                          " on\r"};
  for (const std::string& w : words) {
    for (const std::string& t : tails) {
      EXPECT_FALSE(isHttpLine(w + t)) << "'" << w + t << "'";
      // Cut off after a long tag, a command line still never looks like
      // the head of an HTTP line.
      EXPECT_FALSE(isHttpLineHead(w + t + std::string(1024, 'x'))) << "'" << w + t << "...'";
    }
  }
}

// The head of an over-long line: what its first bytes show, whatever the
// padding after them.
TEST(HttpLineGuard, HeadsOfOverLongLines) {
  const std::string pad(1000, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET /" + pad, true},
      {"GET /" + pad + " clear HTTP/1.1", true},
      {"POST " + pad, true},
      {"M-SEARCH *" + pad, true},
      {"GET x", true},
      {"X-Pad: " + pad, true},
      {"X-Pad:\t" + pad, true},
      {"X-Pad:", true},
      {"X-Pad:" + std::string(1000, ' '), true},
      // Near misses: not the head of an HTTP line.
      {"GET ", false},
      {"GET  /" + pad, false},
      {"GET \t/" + pad, false},
      {"get /" + pad, false},
      {" GET /" + pad, false},
      {"GET" + pad, false},
      {"X-Pad:" + pad, false},
      {"x Pad: " + pad, false},
      {pad + " GET / HTTP/1.1", false},
      {"clear" + pad, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHttpLineHead(c.first), c.second) << "'" << c.first.substr(0, 40) << "...'";
  }
}

}  // namespace
