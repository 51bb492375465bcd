#include "Commands.h"

#include <functional>
#include <string_view>

#include "Metrics.h"
#include "Protocol.h"
#include "ReplyReader.h"
#include "Socket.h"

namespace lorvctl {

namespace {

// Reads one reply, passing each data line to onData.
int readReply(Socket& socket, const Endpoint& where, std::ostream& err,
              const std::function<void(std::string_view)>& onData) {
  ReplyReader reader(socket);
  std::string_view line;
  while (reader.next(line)) {
    if (isOkLine(line)) return EXIT_OK;
    if (isErrorLine(line)) {
      err << line << '\n';
      return EXIT_REFUSED;
    }
    onData(line);
  }
  err << "lorvctl: " << lostMessage(where) << '\n';
  return EXIT_TROUBLE;
}

}  // namespace

std::string lostMessage(const Endpoint& where) {
  return "connection to lorv at " + where.name() + " closed before the reply was complete";
}

// False (with the report on err) when the daemon has closed the connection.
static bool sendRequest(Socket& socket, const Endpoint& where, const std::string& request, std::ostream& err) {
  try {
    socket.send(request);
    return true;
  } catch (const Socket::ClosedException&) {
    err << "lorvctl: " << lostMessage(where) << '\n';
    return false;
  }
}

int runCommand(Socket& socket, const Endpoint& where, const std::string& line, std::ostream& out,
               std::ostream& err) {
  if (!sendRequest(socket, where, line + "\n", err)) return EXIT_TROUBLE;
  return readReply(socket, where, err, [&out](std::string_view data) { out << data << '\n'; });
}

int runDump(Socket& socket, const Endpoint& where, std::ostream& out, std::ostream& err) {
  if (!sendRequest(socket, where, "list\n", err)) return EXIT_TROUBLE;
  return readReply(socket, where, err, [&out](std::string_view data) {
    // An untagged entry is listed with its padding; a tag never ends in a
    // blank (the daemon trims each request before splitting it).
    std::size_t end = data.find_last_not_of(' ');
    out << data.substr(0, end == std::string_view::npos ? 0 : end + 1) << '\n';
  });
}

int runMetrics(Socket& socket, const Endpoint& where, std::ostream& out, std::ostream& err) {
  if (!sendRequest(socket, where, "counters\n", err)) return EXIT_TROUBLE;
  CounterValues values;
  int status = readReply(socket, where, err, [&values](std::string_view data) {
    std::pair<std::string, std::uint64_t> v;
    if (parseCounterLine(data, v)) values.push_back(v);
  });
  // Half a file would be read as counters that went back to zero.
  if (status == EXIT_OK) out << metricsText(values);
  return status;
}

int runListSize(Socket& socket, const Endpoint& where, std::size_t& size, std::ostream& err) {
  if (!sendRequest(socket, where, "counters\n", err)) return EXIT_TROUBLE;
  std::size_t sum = 0;
  int status = readReply(socket, where, err, [&sum](std::string_view data) {
    std::pair<std::string, std::uint64_t> v;
    if (parseCounterLine(data, v) && v.first.compare(0, 8, "entries_") == 0) sum += v.second;
  });
  if (status == EXIT_OK) size = sum;
  return status;
}

}  // namespace lorvctl
