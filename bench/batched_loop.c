/* batched_loop: a batching consumer of an NFQUEUE queue, the second
 * yardstick of the packet-path benchmark, written independently of lorv's
 * code with libmnl and libnetfilter_queue's nfq_nlmsg_* calls. It waits in
 * select, then takes up to 64 queued packets per recvmmsg until the socket
 * is empty, and sends the accept verdicts of each batch, every packet's
 * bytes with its verdict, in one sendmsg.
 *
 * Single-threaded; the signal handler only sets the stop flag. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#define BATCH 64
#define SLOT (0x10000 + 4096)
#define SEND_BYTES (BATCH * (2048 + 64))

#include "consumer_options.h"

static const char usage[] =
    "Usage: batched_loop [--queue-num=N] [--queue-maxlen=N] [--rcvbuf=BYTES]\n"
    "\n"
    "Accepts every packet of NFQUEUE queue N (default 0) in batches of up to\n"
    "64 per recvmmsg, all verdicts of a batch (with the payloads) in one\n"
    "sendmsg, until SIGINT or SIGTERM. Prints \"batched_loop: bound to queue N\"\n"
    "on standard error once bound. Needs root.\n"
    "\n"
    "  --queue-maxlen=N  packets the kernel queue holds (default: the kernel's)\n"
    "  --rcvbuf=BYTES    netlink socket receive buffer (default: the system's)\n";

static struct mnl_socket *nl;
static unsigned int portid;
static char send_buf[SEND_BYTES];
static size_t send_used;

static void flush_verdicts(void) {
  if (send_used == 0) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mnl_socket_sendto(nl, send_buf, send_used) >= 0) break;
    perror("batched_loop: sendmsg");
  }
  send_used = 0;
}

static void add_verdict(uint16_t queue, uint32_t id, const void *payload, uint32_t len) {
  size_t need = MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(struct nfgenmsg)) + MNL_ATTR_HDRLEN +
                MNL_ALIGN(sizeof(struct nfqnl_msg_verdict_hdr)) + MNL_ATTR_HDRLEN + MNL_ALIGN(len);
  if (send_used + need > sizeof send_buf) flush_verdicts();
  if (need > sizeof send_buf) {  /* a packet too large to carry: accepted as it came */
    payload = NULL;
    len = 0;
  }
  struct nlmsghdr *nlh = nfq_nlmsg_put(send_buf + send_used, NFQNL_MSG_VERDICT, queue);
  nfq_nlmsg_verdict_put(nlh, (int)id, NF_ACCEPT);
  if (payload != NULL) nfq_nlmsg_verdict_put_pkt(nlh, payload, len);
  send_used += nlh->nlmsg_len;
}

static int on_packet(const struct nlmsghdr *nlh, void *data) {
  (void)data;
  struct nlattr *attr[NFQA_MAX + 1] = {NULL};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == NULL) return MNL_CB_OK;
  struct nfqnl_msg_packet_hdr *ph = mnl_attr_get_payload(attr[NFQA_PACKET_HDR]);
  struct nfgenmsg *g = mnl_nlmsg_get_payload(nlh);
  const void *payload = NULL;
  uint32_t len = 0;
  if (attr[NFQA_PAYLOAD] != NULL) {
    payload = mnl_attr_get_payload(attr[NFQA_PAYLOAD]);
    len = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
  }
  add_verdict(ntohs(g->res_id), ntohl(ph->packet_id), payload, len);
  return MNL_CB_OK;
}

/* One configuration request, acknowledged by the kernel. */
static int configure(struct nlmsghdr *nlh) {
  static char ack[8192];
  nlh->nlmsg_flags |= NLM_F_ACK;
  nlh->nlmsg_seq = (unsigned int)time(NULL);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return -1;
  ssize_t n = mnl_socket_recvfrom(nl, ack, sizeof ack);
  if (n < 0) return -1;
  return mnl_cb_run(ack, (size_t)n, nlh->nlmsg_seq, portid, NULL, NULL) < 0 ? -1 : 0;
}

int main(int argc, char **argv) {
  struct consumer_options o;
  parse_consumer_options("batched_loop", usage, argc, argv, &o);
  unsigned long queue_num = o.queue_num, maxlen = o.maxlen, rcvbuf = o.rcvbuf;

  nl = mnl_socket_open(NETLINK_NETFILTER);
  if (nl == NULL || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    perror("batched_loop: netlink socket");
    return 1;
  }
  portid = mnl_socket_get_portid(nl);
  int fd = mnl_socket_get_fd(nl);
  if (rcvbuf > 0) {
    int size = (int)rcvbuf;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  char cfg[8192];
  struct nlmsghdr *nlh = nfq_nlmsg_put(cfg, NFQNL_MSG_CONFIG, (uint32_t)queue_num);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
  if (configure(nlh) < 0) {
    perror("batched_loop: bind queue");
    return 1;
  }
  nlh = nfq_nlmsg_put(cfg, NFQNL_MSG_CONFIG, (uint32_t)queue_num);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xFFFF);
  if (maxlen > 0) nfq_nlmsg_cfg_put_qmaxlen(nlh, (uint32_t)maxlen);
  if (configure(nlh) < 0) {
    perror("batched_loop: queue parameters");
    return 1;
  }

  catch_stop_signals();
  fprintf(stderr, "batched_loop: bound to queue %lu\n", queue_num);

  static char bufs[BATCH][SLOT] __attribute__((aligned));
  static struct iovec iov[BATCH];
  static struct mmsghdr msgs[BATCH];
  for (int i = 0; i < BATCH; ++i) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = SLOT;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop_requested) {
    int ready = wait_readable("batched_loop", fd);
    if (ready < 0) break;
    if (ready == 0) continue;
    for (;;) {
      int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          fprintf(stderr, "batched_loop: recv: messages lost (ENOBUFS)\n");
          continue;
        }
        if (errno != EAGAIN) perror("batched_loop: recvmmsg");
        break;
      }
      for (int i = 0; i < n; ++i) mnl_cb_run(bufs[i], msgs[i].msg_len, 0, portid, on_packet, NULL);
      flush_verdicts();
      if (n < BATCH) break;
    }
  }
  mnl_socket_close(nl);
  return 0;
}
