#include "ReplyBuffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "Counters.h"
#include "Log.h"
#include "Socket.h"

namespace {

// The error line is formatted into this many bytes and cut so that it still
// fits with its line feed.
const size_t kErrorBuffer = 4096;
const size_t kErrorTextMax = 4094;

std::string formatLine(const char* format, va_list ap) {
  char buf[kErrorBuffer];
  int n = vsnprintf(buf, sizeof buf, format, ap);
  size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kErrorTextMax);
  std::string line(buf, len);
  line += '\n';
  return line;
}

std::string errorLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string errorLine(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = formatLine(format, ap);
  va_end(ap);
  return line;
}

}  // namespace

ReplyBuffer::ReplyBuffer(Socket& socket, ListWriter& writer, size_t keepCapacity)
    : m_socket(socket), m_writer(writer), m_keepCapacity(keepCapacity) {}

void ReplyBuffer::reply(const char* text, size_t len) {
  m_replies.append(text, len);
  flushIfFull();
}

void ReplyBuffer::flushIfFull() {
  if (debugMode() || m_replies.size() >= kFlushSize) flush();
}

void ReplyBuffer::error(const char* format, ...) {
  lorv::countOne(lorv::counters.commandErrors);
  va_list ap;
  va_start(ap, format);
  std::string line = formatLine(format, ap);
  va_end(ap);
  reply(line);
}

bool ReplyBuffer::moreChangesWaiting() const {
  // With changes still to be decided (on disk) every flush costs a sync.
  // The flush size still bounds the batch.
  if (m_unsettled.empty()) return false;
  int queued = 0;
  return ioctl(m_socket.fd(), FIONREAD, &queued) == 0 && queued > 0;
}

void ReplyBuffer::okForChange(ListWriter::Ticket ticket, const std::string& commandLine) {
  if (ticket == ListWriter::kMade) {
    ok();
    return;
  }
  m_unsettled.push_back(UnsettledOk{ticket, m_replies.size(), m_unsettledLines.size(), commandLine.size()});
  m_unsettledLines += commandLine;
  ok();
}

void ReplyBuffer::waitForChanges() {
  if (m_unsettled.empty()) return;
  m_writer.wait(m_unsettled.back().ticket);
  // Nobody is told any more: their failures need not be kept.
  if (m_writer.failedBetween(m_unsettled.front().ticket, m_unsettled.back().ticket))
    for (const UnsettledOk& c : m_unsettled) m_writer.takeFailure(c.ticket);
  m_unsettled.clear();
  m_unsettledLines.clear();
}

void ReplyBuffer::settleChanges() {
  if (m_unsettled.empty()) return;
  // One wait covers them all: tickets are decided in order.
  m_writer.wait(m_unsettled.back().ticket);
  bool failed = m_writer.failedBetween(m_unsettled.front().ticket, m_unsettled.back().ticket);
  std::string settled;
  size_t from = 0;
  for (const UnsettledOk& c : m_unsettled) {
    if (!failed) break;
    std::string why = m_writer.takeFailure(c.ticket);
    if (why.empty()) continue;
    std::string line = m_unsettledLines.substr(c.lineStart, c.lineLength);
    settled.append(m_replies, from, c.offset - from);
    settled += errorLine("error in command '%s': cannot record the change: %s", line.c_str(), why.c_str());
    lorv::countOne(lorv::counters.commandErrors);
    logDebug("error in command '%s': cannot record the change: %s", line.c_str(), why.c_str());
    from = c.offset + 3;  // past its "ok\n"
  }
  // Both keep their room for the next batch.
  m_unsettled.clear();
  m_unsettledLines.clear();
  if (from == 0) return;
  settled.append(m_replies, from, std::string::npos);
  m_replies.swap(settled);
}

void ReplyBuffer::flush() {
  settleChanges();
  if (m_replies.empty()) return;
  // Sent from the buffer itself, which keeps its room for the next replies;
  // emptied also when the send fails, so the bytes are never sent again.
  class Emptied {
   public:
    Emptied(std::string& buffer, size_t keep) : m_buffer(buffer), m_keep(keep) {}
    ~Emptied() {
      m_buffer.clear();
      if (m_buffer.capacity() > m_keep) m_buffer.shrink_to_fit();
    }
    Emptied(const Emptied&) = delete;
    Emptied& operator=(const Emptied&) = delete;

   private:
    std::string& m_buffer;
    size_t m_keep;
  } emptied(m_replies, m_keepCapacity);
  m_socket.send(m_replies);
}
