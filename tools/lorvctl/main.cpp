// lorvctl: the operator's client of lorv's control port. Sends one command
// and prints its reply, loads an allow-list file over one pipelined
// connection, or dumps the allow-list in the form load reads back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands.h"
#include "Connect.h"
#include "Endpoint.h"
#include "Fd.h"
#include "LoadFile.h"
#include "Loader.h"
#include "Options.h"
#include "ProgressBar.h"
#include "Protocol.h"
#include "Publish.h"
#include "Socket.h"
#include "Text.h"

namespace lorvctl {

namespace {

// Reads a descriptor, resuming after signals.
ssize_t readSome(int fd, char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool writeAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The second pass's reader of the input.
class FdSource : public LoadSource {
 public:
  explicit FdSource(int fd) : m_fd(fd) {}
  std::size_t read(char* buf, std::size_t n) override {
    ssize_t r = readSome(m_fd, buf, n);
    if (r < 0) throw std::runtime_error(errnoString(errno));
    return static_cast<std::size_t>(r);
  }

 private:
  int m_fd;
};

// The input of a load: the file, or "-" for standard input, read twice. A
// file is read again from where it began; any other input (a pipe, a
// terminal, a device) is copied meanwhile into an unlinked temporary file,
// so that it is never held in memory.
class LoadInput {
 public:
  LoadInput() : m_fd(-1), m_start(0), m_spool(nullptr) {}
  ~LoadInput() {
    if (m_spool) fclose(m_spool);
  }
  LoadInput(const LoadInput&) = delete;
  LoadInput& operator=(const LoadInput&) = delete;

  // False with why set when it cannot be opened.
  bool open(const std::string& name, std::string& why) {
    if (name != "-") m_file.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    m_fd = name != "-" ? m_file.get() : STDIN_FILENO;
    if (m_fd < 0) {
      why = errnoString(errno);
      return false;
    }
    struct stat st;
    m_start = lseek(m_fd, 0, SEEK_CUR);
    if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && m_start >= 0) return true;
    m_spool = tmpfile();
    if (m_spool == nullptr) {
      why = std::string("cannot make a temporary copy: ") + errnoString(errno);
      return false;
    }
    return true;
  }

  // The first pass: reads until the end or the first bad line. False with
  // why set when the input cannot be read (or copied).
  bool check(InputChecker& checker, std::string& why) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = readSome(m_fd, buf, sizeof buf);
      if (n < 0) {
        why = errnoString(errno);
        return false;
      }
      if (n == 0) {
        checker.finish();
        return true;
      }
      if (m_spool && !writeAll(fileno(m_spool), buf, static_cast<std::size_t>(n))) {
        why = std::string("cannot make a temporary copy: ") + errnoString(errno);
        return false;
      }
      if (!checker.feed(buf, static_cast<std::size_t>(n))) return true;
    }
  }

  // Where the second pass reads; -1 with why set when it cannot go back.
  int rewound(std::string& why) {
    const int fd = m_spool ? fileno(m_spool) : m_fd;
    if (lseek(fd, m_spool ? 0 : m_start, SEEK_SET) < 0) {
      why = errnoString(errno);
      return -1;
    }
    return fd;
  }

 private:
  Fd m_file;  // the named file; standard input stays open
  int m_fd;
  off_t m_start;
  FILE* m_spool;
};

// The connection for the command, shown to be lorv's before anything is
// sent when the command needs that (mustComeFromLorv).
std::unique_ptr<Socket> connectToLorv(const Options& o, const Endpoint& where) {
  std::unique_ptr<Socket> socket = connectToDaemon(where, o.waitSeconds, o.replyTimeout);
  if (mustComeFromLorv(o.words)) requireLorvOnPort(*socket, where);
  return socket;
}

// Sends one command of the replace's transaction; its error line (if any)
// goes to standard error.
int step(Socket& socket, const Endpoint& where, const std::string& line) {
  std::ostringstream none;
  return runCommand(socket, where, line, none, std::cerr);
}

int load(const Options& o, const Endpoint& where) {
  // With --replace the entries are sent inside a transaction that clears
  // first: every device listed before and after stays allowed throughout,
  // and a file with a rejected line changes nothing.
  const bool replace = o.words.size() == 3;
  const std::string& file = o.words.back();
  const std::string shownName = file == "-" ? "<stdin>" : file;
  LoadInput input;
  InputChecker checker;
  std::string why;
  int fd = -1;
  if (input.open(file, why) && input.check(checker, why) && checker.badLine() == 0) fd = input.rewound(why);
  if (checker.badLine() != 0) {
    // A binary or a stream of garbage: not one of its lines is sent.
    std::cerr << shownName << ':' << checker.badLine() << ": " << checker.why() << '\n'
              << "lorvctl: " << shownName << " is not an allow-list file; nothing was loaded\n";
    return EXIT_TROUBLE;
  }
  if (fd < 0) {
    std::cerr << "lorvctl: cannot read " << shownName << ": " << why << '\n';
    return EXIT_TROUBLE;
  }
  const std::size_t entries = checker.entries();

  std::unique_ptr<Socket> socket = connectToLorv(o, where);
  std::unique_ptr<ProgressBar> bar;
  if (wantProgress(isatty(STDERR_FILENO) == 1, entries)) bar.reset(new ProgressBar(stderr, entries));
  std::function<void(std::size_t)> progress;
  if (bar) progress = [&bar](std::size_t done) { bar->update(done); };

  // Under a bar the report waits for the bar to be wiped, so that the two
  // never share a line on the terminal.
  std::ostringstream held;
  std::ostream& report = bar ? static_cast<std::ostream&>(held) : std::cerr;
  if (replace) {
    int status = step(*socket, where, "begin");
    if (status == EXIT_OK) status = step(*socket, where, "clear");
    if (status != EXIT_OK) return status;
  }
  FdSource source(fd);
  LoadResult r = runLoad(*socket, where, source, entries, shownName, report, progress);
  if (bar) {
    bar->finish();
    std::cerr << held.str();
  }
  if (!r.failure.empty()) {
    // A replace's transaction goes with the connection.
    std::cerr << "lorvctl: " << r.failure << '\n';
    return EXIT_TROUBLE;
  }
  if (replace && r.rejected > 0) {
    int status = step(*socket, where, "abort");
    std::cerr << "lorvctl: " << r.rejected << (r.rejected == 1 ? " line" : " lines") << " of " << shownName
              << " rejected; the allow-list was not replaced\n";
    return status == EXIT_TROUBLE ? EXIT_TROUBLE : EXIT_REFUSED;
  }
  if (replace) {
    // The list the commit replaces (inside the transaction the counters
    // show the committed list).
    std::size_t before = 0;
    int status = runListSize(*socket, where, before, std::cerr);
    if (status == EXIT_OK) status = step(*socket, where, "commit");
    if (status != EXIT_OK) return status;
    std::cout << "loaded " << r.loaded << (r.loaded == 1 ? " entry" : " entries") << " from " << shownName
              << ", replacing " << before << (before == 1 ? " entry" : " entries") << '\n';
    return EXIT_OK;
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
  if (cmd == "publish") return runPublish(o.words, std::cout, std::cerr);
  const Endpoint where = chooseEndpoint(o, socketUsable(kDefaultSocketPath));
  try {
    if (cmd == "load") return load(o, where);
    if (cmd == "dump") {
      std::unique_ptr<Socket> socket = connectToLorv(o, where);
      return runDump(*socket, where, std::cout, std::cerr);
    }
    if (cmd == "metrics") {
      std::unique_ptr<Socket> socket = connectToLorv(o, where);
      return runMetrics(*socket, where, std::cout, std::cerr);
    }
    // why is lorvctl's word for the daemon's explain.
    std::vector<std::string> words = o.words;
    if (cmd == "why") words[0] = "explain";
    std::string why;
    std::string line = commandLine(words, why);
    if (line.empty()) {
      std::cerr << "lorvctl: " << why << '\n';
      return EXIT_TROUBLE;
    }
    std::unique_ptr<Socket> socket = connectToLorv(o, where);
    return runCommand(*socket, where, line, std::cout, std::cerr);
  } catch (const UnreachableError& e) {
    std::cerr << "lorvctl: " << e.what() << '\n';
  } catch (const NotLorvError& e) {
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
