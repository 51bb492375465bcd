// ReplyBuffer: a connection's replies on their way to the peer. Replies are
// collected and written together once the connection would wait for its
// next line (the connection loop flushes before such a read), so that a
// pipelined batch of commands costs a few large writes instead of one per
// reply; every reply still reaches the peer before the next line is read
// from the kernel. In debug mode each reply goes out at once, ahead of the
// debug line that follows it. Collected replies are also written once they
// reach kFlushSize, so that a long listing neither waits for its end nor
// piles up in memory.
//
// The "ok" of a change whose ticket the list writer has not yet decided (a
// journaled change, until it is on disk) stays a placeholder: settleChanges()
// waits for the writer once for all of them and turns the "ok" of a change
// that could not be made into its error line. Nothing leaves before it is
// settled.
//
// Locking rule: used by the connection's thread alone; the socket and the
// list writer lock themselves.
#ifndef LORV_REPLYBUFFER_H
#define LORV_REPLYBUFFER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ListWriter.h"

class Socket;

class ReplyBuffer {
 public:
  // A peer that stops reading holds this much of the connection's memory
  // (plus what one command appends before it checks) in the pending send.
  static const size_t kFlushSize = 16 * 1024;

  // keepCapacity: the room kept between sends; a larger reply's room (a long
  // stats report) is given back once it is sent.
  // writer: the one that decides the tickets of okForChange().
  ReplyBuffer(Socket& socket, ListWriter& writer, size_t keepCapacity);
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  void reply(const std::string& text) { reply(text.data(), text.size()); }
  void reply(const char* text, size_t len);
  void ok() { reply("ok\n", 3); }
  // The error line: formatted into 4096 bytes, cut to 4094 characters, ended
  // by a line feed; counted as a command error.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Appends without sending: for a command that fills the buffer in place
  // and calls flushIfFull() between pieces.
  void append(const char* text, size_t len) { m_replies.append(text, len); }
  void flushIfFull();
  // Room for the next replies, up to the kept capacity.
  void reserve(size_t bytes) { m_replies.reserve(bytes); }

  // The "ok" of a change handed to the writer, for the command line shown
  // in its error line should the change not be made. A ticket already made
  // is answered at once.
  void okForChange(ListWriter::Ticket ticket, const std::string& commandLine);
  // Waits until the writer has decided the connection's changes and puts
  // their final replies in place.
  void settleChanges();
  // Settles, then writes out everything collected.
  void flush();
  // Whether changes await their sync while more lines are already queued
  // in the kernel for this connection: then the read will not wait, so the
  // replies (and the sync) can wait for a larger batch.
  bool moreChangesWaiting() const;
  // Waits for the changes the peer sent before it went away: they are made
  // before the connection ends, not left for another connection's sync.
  // Their replies are dropped: nobody is left to read them.
  void waitForChanges();

 private:
  Socket& m_socket;
  ListWriter& m_writer;
  const size_t m_keepCapacity;
  std::string m_replies;  // written, not yet sent
  struct UnsettledOk {
    ListWriter::Ticket ticket;
    size_t offset;  // of its "ok" in m_replies
    size_t lineStart, lineLength;  // its command line in m_unsettledLines
  };
  std::vector<UnsettledOk> m_unsettled;
  std::string m_unsettledLines;
};

#endif  // LORV_REPLYBUFFER_H
