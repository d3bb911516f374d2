/* delayline QUEUE DELAY_MS: holds every packet that iptables sends to
 * NFQUEUE number QUEUE for DELAY_MS milliseconds, then lets it through.
 * Packets leave in the order they came (one constant delay, one FIFO), so
 * the line never reorders. Used in the benchmark's router namespace, where
 * this kernel has no netem. Stops on SIGINT/SIGTERM. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RING 262144 /* packets in flight at most */

static uint32_t ids[RING];
static uint64_t due[RING];
static unsigned head, tail;
static uint64_t delay_ns;
static volatile sig_atomic_t stop;
static unsigned long long held, dropped;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int on_packet(struct nfq_q_handle *qh, struct nfgenmsg *msg, struct nfq_data *nfa, void *data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  uint32_t id = ntohl(ph->packet_id);
  if (head - tail >= RING) { /* full: let it pass rather than stall */
    nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
    ++dropped;
    return 0;
  }
  ids[head % RING] = id;
  due[head % RING] = now_ns() + delay_ns;
  ++head;
  ++held;
  return 0;
}

static void on_signal(int s) {
  (void)s;
  stop = 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: delayline QUEUE DELAY_MS\n");
    return 2;
  }
  const int queue = atoi(argv[1]);
  delay_ns = (uint64_t)(atof(argv[2]) * 1e6);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  struct nfq_handle *h = nfq_open();
  if (!h) {
    perror("nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);
  if (nfq_bind_pf(h, AF_INET) < 0) {
    perror("nfq_bind_pf");
    return 1;
  }
  struct nfq_q_handle *qh = nfq_create_queue(h, (uint16_t)queue, &on_packet, NULL);
  if (!qh) {
    perror("nfq_create_queue");
    return 1;
  }
  nfq_set_mode(qh, NFQNL_COPY_META, 0); /* headers are not needed, only the id */
  nfq_set_queue_maxlen(qh, RING);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 64 * 1024 * 1024);
  const int fd = nfq_fd(h);
  static char buf[65536] __attribute__((aligned));

  while (!stop) {
    const uint64_t t = now_ns();
    while (tail != head && due[tail % RING] <= t) {
      nfq_set_verdict(qh, ids[tail % RING], NF_ACCEPT, 0, NULL);
      ++tail;
    }
    /* Sleep until the oldest packet is due or a new one arrives. */
    struct timespec wait = {0, 100000000};
    if (tail != head) {
      const uint64_t w = due[tail % RING] > t ? due[tail % RING] - t : 0;
      wait.tv_sec = (time_t)(w / 1000000000u);
      wait.tv_nsec = (long)(w % 1000000000u);
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (ppoll(&p, 1, &wait, NULL) < 0 && errno != EINTR) break;
    if (p.revents & POLLIN) {
      /* Drain what is there without blocking. */
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buf, (int)n);
      }
    }
  }
  while (tail != head) nfq_set_verdict(qh, ids[tail++ % RING], NF_ACCEPT, 0, NULL);
  fprintf(stderr, "delayline %d: %llu packets held, %llu passed undelayed\n", queue, held, dropped);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
