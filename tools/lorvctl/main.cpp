// lorvctl: the operator's client of lorv's control port. Sends one command
// and prints its reply, loads an allow-list file over one pipelined
// connection, or dumps the allow-list in the form load reads back.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "Connect.h"
#include "Endpoint.h"
#include "LoadFile.h"
#include "Loader.h"
#include "Options.h"
#include "ProgressBar.h"
#include "Protocol.h"
#include "Socket.h"

namespace lorvctl {

namespace {

// The whole file, or "-" for standard input. False with why set when it
// cannot be read.
bool readInput(const std::string& name, std::string& text, std::string& why) {
  int fd = name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = strerror(errno);
    return false;
  }
  // Owns the descriptor it opened; standard input stays open.
  class Closer {
   public:
    explicit Closer(int fd) : m_fd(fd) {}
    ~Closer() {
      if (m_fd != STDIN_FILENO) close(m_fd);
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;

   private:
    int m_fd;
  } closer(fd);

  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

int load(const Options& o, const Endpoint& where) {
  const std::string& file = o.words[1];
  const std::string shownName = file == "-" ? "<stdin>" : file;
  std::string text;
  std::string why;
  if (!readInput(file, text, why)) {
    std::cerr << "lorvctl: cannot read " << shownName << ": " << why << '\n';
    return EXIT_TROUBLE;
  }
  LoadPlan plan = planLoad(text);
  std::string().swap(text);

  std::unique_ptr<Socket> socket = connectToDaemon(where, o.waitSeconds, o.replyTimeout);
  std::unique_ptr<ProgressBar> bar;
  if (wantProgress(isatty(STDERR_FILENO) == 1, plan.sentLines.size())) {
    bar.reset(new ProgressBar(stderr, plan.sentLines.size()));
  }
  std::function<void(std::size_t)> progress;
  if (bar) progress = [&bar](std::size_t done) { bar->update(done); };

  // Under a bar the report waits for the bar to be wiped, so that the two
  // never share a line on the terminal.
  std::ostringstream held;
  std::ostream& report = bar ? static_cast<std::ostream&>(held) : std::cerr;
  LoadResult r = runLoad(*socket, where, plan, shownName, report, progress);
  if (bar) {
    bar->finish();
    std::cerr << held.str();
  }
  if (!r.failure.empty()) {
    std::cerr << "lorvctl: " << r.failure << '\n';
    return EXIT_TROUBLE;
  }
  std::cout << "loaded " << r.loaded << (r.loaded == 1 ? " entry" : " entries") << " from "
            << shownName;
  if (r.rejected > 0) std::cout << ", " << r.rejected << (r.rejected == 1 ? " line" : " lines")
                                << " rejected";
  std::cout << '\n';
  return r.rejected > 0 ? EXIT_REFUSED : EXIT_OK;
}

int run(const std::vector<std::string>& args) {
  ParsedOptions parsed = parseOptions(args);
  if (!parsed.ok) {
    std::cerr << "lorvctl: " << parsed.error << "\n" << usageText();
    return EXIT_TROUBLE;
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::cout << usageText();
    return EXIT_OK;
  }

  const std::string& cmd = o.words[0];
  const bool defaultSocketUsable = socketUsable(kDefaultSocketPath);
  const std::string refused = refusedFallback(o, defaultSocketUsable);
  if (!refused.empty()) {
    std::cerr << "lorvctl: " << refused << '\n';
    return EXIT_TROUBLE;
  }
  const Endpoint where = chooseEndpoint(o, defaultSocketUsable);
  try {
    if (cmd == "load") return load(o, where);
    if (cmd == "dump") {
      std::unique_ptr<Socket> socket = connectToDaemon(where, o.waitSeconds, o.replyTimeout);
      return runDump(*socket, where, std::cout, std::cerr);
    }
    if (cmd == "metrics") {
      std::unique_ptr<Socket> socket = connectToDaemon(where, o.waitSeconds, o.replyTimeout);
      return runMetrics(*socket, where, std::cout, std::cerr);
    }
    std::string why;
    std::string line = commandLine(o.words, why);
    if (line.empty()) {
      std::cerr << "lorvctl: " << why << '\n';
      return EXIT_TROUBLE;
    }
    std::unique_ptr<Socket> socket = connectToDaemon(where, o.waitSeconds, o.replyTimeout);
    return runCommand(*socket, where, line, std::cout, std::cerr);
  } catch (const UnreachableError& e) {
    std::cerr << "lorvctl: " << e.what() << '\n';
  } catch (const Socket::Exception& e) {
    std::cerr << "lorvctl: connection to lorv at " << where.name() << ": " << e.getMsg() << '\n';
  }
  return EXIT_TROUBLE;
}

}  // namespace

}  // namespace lorvctl

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = lorvctl::run(args);
  std::cout.flush();
  return status;
}
