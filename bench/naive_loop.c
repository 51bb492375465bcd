/* naive_loop: the plainest consumer of an NFQUEUE queue, a yardstick for the
 * packet-path benchmark, written independently of lorv's code. It waits in
 * select, takes one message per recv, hands it to nfq_handle_packet, and
 * its callback accepts the packet with nfq_set_verdict, the packet's bytes
 * going back with the verdict, as a filter that may change them does.
 *
 * Single-threaded; the signal handler only sets the stop flag. */
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnfnetlink/libnfnetlink.h>
#include <linux/netfilter.h>

#include "consumer_options.h"

static const char usage[] =
    "Usage: naive_loop [--queue-num=N] [--queue-maxlen=N] [--rcvbuf=BYTES]\n"
    "\n"
    "Accepts every packet of NFQUEUE queue N (default 0), one recv and one\n"
    "verdict (with the payload) per packet, until SIGINT or SIGTERM. Prints\n"
    "\"naive_loop: bound to queue N\" on standard error once bound. Needs root.\n"
    "\n"
    "  --queue-maxlen=N  packets the kernel queue holds (default: the kernel's)\n"
    "  --rcvbuf=BYTES    netlink socket receive buffer (default: the system's)\n";

static int accept_with_payload(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == NULL) return -1;
  unsigned char *payload = NULL;
  int len = nfq_get_payload(nfa, &payload);
  if (len < 0) return nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, 0, NULL);
  return nfq_set_verdict(qh, ntohl(ph->packet_id), NF_ACCEPT, (uint32_t)len, payload);
}

int main(int argc, char **argv) {
  struct consumer_options o;
  parse_consumer_options("naive_loop", usage, argc, argv, &o);
  unsigned long queue_num = o.queue_num, maxlen = o.maxlen, rcvbuf = o.rcvbuf;

  struct nfq_handle *h = nfq_open();
  if (h == NULL) {
    perror("naive_loop: nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);
  if (nfq_bind_pf(h, AF_INET) < 0) {
    perror("naive_loop: nfq_bind_pf");
    return 1;
  }
  struct nfq_q_handle *qh = nfq_create_queue(h, (uint16_t)queue_num, &accept_with_payload, NULL);
  if (qh == NULL || nfq_set_mode(qh, NFQNL_COPY_PACKET, 0xFFFF) < 0) {
    perror("naive_loop: nfq_create_queue");
    return 1;
  }
  if (maxlen > 0 && nfq_set_queue_maxlen(qh, (uint32_t)maxlen) < 0) perror("naive_loop: nfq_set_queue_maxlen");
  if (rcvbuf > 0) nfnl_rcvbufsiz(nfq_nfnlh(h), (unsigned int)rcvbuf);

  catch_stop_signals();
  fprintf(stderr, "naive_loop: bound to queue %lu\n", queue_num);

  int fd = nfq_fd(h);
  static char buf[0x10000 + 4096] __attribute__((aligned));
  while (!stop_requested) {
    int ready = wait_readable("naive_loop", fd);
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        fprintf(stderr, "naive_loop: recv: messages lost (ENOBUFS)\n");
        continue;
      }
      perror("naive_loop: recv");
      break;
    }
    nfq_handle_packet(h, buf, (int)n);
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
