/* Preloaded into the MTP responder: stands in for the kernel's FunctionFS
 * endpoint files. The responder's ep0..ep3 become local socket pairs; a bridge
 * thread serves them to emulated hosts that connect to a listening socket
 * (USBMTP_SOCKET). Endpoint data keeps USB packet boundaries so a read ends
 * where a real bulk transfer would: buffer full or short packet. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "wire.h"

/* Bounds the fd_ep table. open_endpoint refuses a descriptor at or above this with EMFILE, and
   ep_of_fd reports such numbers as foreign. */
#define MAXFD 4096
#define MAXCONN 16
/* The two top bits of the 32-bit length in front of each ep0 frame. route_device_frames masks them
   off before using the length, so 0x80000000 reads as a stall with no payload and 0x40000000 as an
   acknowledgement with no payload. */
#define STALL_FLAG 0x80000000u
#define ACK_FLAG 0x40000000u

/* The shim's own I/O must go through these pointers: a plain write() on an ep0 descriptor from
   inside frame0 would land in ep0_write again and recurse. */
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_close)(int);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_ioctl)(int, unsigned long, ...);

/* The +1 lets the zero-filled table mean "not ours": ep0 is stored as 1 and ep_of_fd turns it back
   into 0, while an untouched entry yields -1. */
static unsigned char fd_ep[MAXFD]; /* endpoint number + 1 of our fds */
static int bridge_end[4] = {-1, -1, -1, -1};
/* A byte written here gets the bridge out of poll, so that it rebuilds its list and starts
   watching a newly opened endpoint. */
static int wake_pipe[2] = {-1, -1};
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int debug;

/* ep0 control state, seen from the responder's side */
static int ep0_frames_written;
static int pending_dir; /* 0 none, 1 IN setup awaiting data, 2 OUT setup */
/* wLength of the latest setup, consulted while pending_dir is 2. Zero means there is no data stage
   to wait for. */
static int pending_out_len;

/* partial packet left over from a read that asked for less than a packet */
static unsigned char ep2_rest[USBMTP_MAXPACKET];
/* Unread bytes are ep2_rest[ep2_rest_off .. ep2_rest_len); equal values mean nothing is left over. */
static size_t ep2_rest_len, ep2_rest_off;
/* Remembers that the stored packet was short, because the later read that drains it must still end
   the transfer there. */
static int ep2_rest_short;

static void logf_(const char *fmt, ...) {
  if (!debug) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "[ffsshim] ");
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

/* Runs when the library is loaded. RTLD_NEXT searches past this library, so the lookups do not
   find the overrides defined below. */
__attribute__((constructor)) static void shim_init(void) {
  real_read = dlsym(RTLD_NEXT, "read");
  real_write = dlsym(RTLD_NEXT, "write");
  real_close = dlsym(RTLD_NEXT, "close");
  real_open = dlsym(RTLD_NEXT, "open");
  real_open64 = dlsym(RTLD_NEXT, "open64");
  real_ioctl = dlsym(RTLD_NEXT, "ioctl");
  debug = getenv("USBMTP_DEBUG") != NULL;
}

/* Returns 0 without touching buf when n is 0, which frame0 relies on when it passes NULL for an
   empty payload. */
static int write_all(int fd, const void *buf, size_t n) {
  const unsigned char *p = buf;
  while (n > 0) {
    ssize_t w = real_write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* End of stream counts as failure even after some bytes have arrived, so callers see a whole
   length or payload or an error. */
static int read_all(int fd, void *buf, size_t n) {
  unsigned char *p = buf;
  while (n > 0) {
    ssize_t r = real_read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

/* ---------- bridge thread ---------- */

struct conn {
  int fd;
  struct buf in, out;
  int greeted;
};

static struct conn conns[MAXCONN];
/* Index into conns of the host holding the claim, or -1. It is touched by the bridge thread alone,
   so it needs no lock. */
static int owner = -1;
static int ep0_frames_seen; /* descriptors, then strings */
/* Limits BIND and ENABLE to the first granted claim; a later owner finds the function already
   enabled. */
static int bound;
static struct buf descs, strs;
static struct buf dev_in[4];  /* bytes read from the responder's endpoints */
static struct buf dev_out[4]; /* bytes waiting to go to the responder */

/* Only queues the message. bridge_main sends it once poll reports the socket writable, so a slow
   host does not hold up the others. */
static void send_msg(struct conn *c, int type, int ep, const void *d, size_t n) {
  struct wire_hdr h = {(uint8_t)type, (uint8_t)ep, 0, (uint32_t)n};
  buf_add(&c->out, &h, sizeof h);
  buf_add(&c->out, d, n);
}

/* Queues 16 bytes: a 4-byte length of 12, then the event with the setup packet in bytes 0 to 7,
   the type in byte 8 and zero padding. ep0_read consumes the length first and looks for the type
   at the same offset. */
static void queue_event(int type, const void *setup) {
  unsigned char ev[12] = {0};
  uint32_t len = sizeof ev;
  if (setup) memcpy(ev, setup, 8);
  ev[8] = (unsigned char)type;
  buf_add(&dev_out[0], &len, 4);
  buf_add(&dev_out[0], ev, sizeof ev);
}

/* Called both on connect and when the strings arrive. A host that connects before the responder
   has written them is therefore greeted later, and the flag prevents a second greeting. */
static void greet(struct conn *c) {
  if (c->greeted || !strs.len) return;
  send_msg(c, W_DESCS, 0, descs.p, descs.len);
  send_msg(c, W_STRINGS, 0, strs.p, strs.len);
  c->greeted = 1;
}

static void handle_host_msg(int ci, const struct wire_hdr *h, const unsigned char *d) {
  struct conn *c = &conns[ci];
  switch (h->type) {
  case W_CLAIM:
    if (owner == -1 || owner == ci) {
      owner = ci;
      if (!bound) {
        queue_event(FUNCTIONFS_BIND, NULL);
        queue_event(FUNCTIONFS_ENABLE, NULL);
        bound = 1;
      }
      send_msg(c, W_CLAIM_OK, 0, NULL, 0);
    } else {
      send_msg(c, W_CLAIM_BUSY, 0, NULL, 0);
    }
    break;
  case W_RELEASE:
    if (owner == ci) owner = -1;
    send_msg(c, W_RELEASED, 0, NULL, 0);
    break;
  case W_DATA:
    /* The payload is passed on unchanged, so the host must already have put a 2-byte length before
       each packet, as ep_out_read expects. Data from a host without the claim is dropped without a
       reply. */
    if (owner == ci && h->ep < 4) buf_add(&dev_out[h->ep], d, h->len);
    break;
  case W_SETUP:
    if (owner == ci && h->len >= 8) {
      queue_event(FUNCTIONFS_SETUP, d);
      /* Bytes after the 8-byte setup are the data stage and become a frame of their own. A message
         of 14 bytes queues the event and then a 6-byte frame, which the responder picks up with
         its next read. */
      if (h->len > 8) {
        uint32_t n = h->len - 8;
        buf_add(&dev_out[0], &n, 4);
        buf_add(&dev_out[0], d + 8, n);
      }
    }
    break;
  }
}

static void drop_conn(int ci) {
  logf_("host %d gone\n", ci);
  real_close(conns[ci].fd);
  conns[ci].fd = -1;
  free(conns[ci].in.p);
  free(conns[ci].out.p);
  /* The slot will be reused by another host, so its buffers must be empty again and not point at
     freed memory. */
  memset(&conns[ci].in, 0, sizeof(struct buf));
  memset(&conns[ci].out, 0, sizeof(struct buf));
  if (owner == ci) owner = -1;
}

/* Hands complete frames read from the responder to the owning host. */
static void route_device_frames(int ep) {
  struct buf *b = &dev_in[ep];
  size_t off = 0;
  if (ep == 0) {
    while (b->len - off >= 4) {
      uint32_t raw;
      memcpy(&raw, b->p + off, 4);
      uint32_t n = raw & ~(STALL_FLAG | ACK_FLAG);
      /* An incomplete frame stays in the buffer until more bytes come: a payload of 10 needs 14
         bytes in all. */
      if (b->len - off < 4 + n) break;
      const unsigned char *d = b->p + off + 4;
      if (ep0_frames_seen == 0) {
        buf_add(&descs, d, n);
        ep0_frames_seen = 1;
      } else if (ep0_frames_seen == 1) {
        buf_add(&strs, d, n);
        ep0_frames_seen = 2;
        for (int i = 0; i < MAXCONN; i++)
          if (conns[i].fd >= 0) greet(&conns[i]);
      } else if (owner >= 0) {
        /* W_CTRL messages carry the kind of reply in the header field that otherwise holds the
           endpoint number. */
        int flag = (raw & STALL_FLAG) ? CTRL_STALL : (raw & ACK_FLAG) ? CTRL_ACK : CTRL_DATA;
        send_msg(&conns[owner], W_CTRL, flag, d, n);
      }
      off += 4 + n;
    }
  } else {
    /* All whole packets go out in one message with their length prefixes kept, so the host still
       sees the boundaries. Packets of 100 and 0 bytes make a message of 102 + 2 = 104 bytes. */
    size_t start = off;
    while (b->len - off >= 2) {
      uint16_t n;
      memcpy(&n, b->p + off, 2);
      if (b->len - off < 2u + n) break;
      off += 2u + n;
    }
    if (off > start && owner >= 0) send_msg(&conns[owner], W_DATA, ep, b->p + start, off - start);
  }
  /* Handled frames are removed even when no host holds the claim, so a later owner does not
     receive old replies. */
  buf_drop(b, off);
}

static void *bridge_main(void *arg) {
  int lfd = (int)(intptr_t)arg;
  /* Zero is a valid descriptor, so free slots have to be marked before the first pass. */
  for (int i = 0; i < MAXCONN; i++) conns[i].fd = -1;
  for (;;) {
    struct pollfd pf[2 + MAXCONN + 4];
    /* Says what each poll entry belongs to: -1 the listening socket, -2 the wake pipe, 0 to 15 a
       connection slot, 100 to 103 an endpoint. */
    int kind[2 + MAXCONN + 4];
    int n = 0;
    pf[n] = (struct pollfd){lfd, POLLIN, 0};
    kind[n++] = -1;
    pf[n] = (struct pollfd){wake_pipe[0], POLLIN, 0};
    kind[n++] = -2;
    for (int i = 0; i < MAXCONN; i++) {
      if (conns[i].fd < 0) continue;
      /* POLLOUT is requested only while output is queued; an idle socket is nearly always writable
         and would make poll return at once, over and over. */
      pf[n] = (struct pollfd){conns[i].fd, (short)(POLLIN | (conns[i].out.len ? POLLOUT : 0)), 0};
      kind[n++] = i;
    }
    pthread_mutex_lock(&lock);
    for (int e = 0; e < 4; e++) {
      if (bridge_end[e] < 0) continue;
      pf[n] = (struct pollfd){bridge_end[e], (short)(POLLIN | (dev_out[e].len ? POLLOUT : 0)), 0};
      kind[n++] = 100 + e;
    }
    pthread_mutex_unlock(&lock);
    if (poll(pf, (nfds_t)n, -1) < 0) {
      if (errno == EINTR) continue;
      return NULL;
    }
    unsigned char tmp[65536];
    for (int k = 0; k < n; k++) {
      if (!pf[k].revents) continue;
      if (kind[k] == -1) {
        int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) continue;
        int ci = -1;
        for (int i = 0; i < MAXCONN; i++)
          if (conns[i].fd < 0) { ci = i; break; }
        if (ci < 0) { real_close(cfd); continue; }
        conns[ci].fd = cfd;
        conns[ci].greeted = 0;
        logf_("host %d connected\n", ci);
        greet(&conns[ci]);
      } else if (kind[k] == -2) {
        real_read(wake_pipe[0], tmp, sizeof tmp);
      } else if (kind[k] >= 100) {
        int e = kind[k] - 100;
        if (pf[k].revents & POLLOUT && dev_out[e].len) {
          ssize_t w = real_write(bridge_end[e], dev_out[e].p, dev_out[e].len);
          if (w > 0) buf_drop(&dev_out[e], (size_t)w);
        }
        if (pf[k].revents & POLLIN) {
          ssize_t r = real_read(bridge_end[e], tmp, sizeof tmp);
          if (r > 0) {
            buf_add(&dev_in[e], tmp, (size_t)r);
            route_device_frames(e);
          }
        }
      } else {
        int ci = kind[k];
        struct conn *c = &conns[ci];
        if (c->fd < 0) continue;
        if (pf[k].revents & POLLOUT && c->out.len) {
          ssize_t w = send(c->fd, c->out.p, c->out.len, MSG_NOSIGNAL);
          if (w > 0) buf_drop(&c->out, (size_t)w);
        }
        /* Hang-ups and errors also go through the read, whose result decides whether the
           connection is dropped. */
        if (pf[k].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t r = real_read(c->fd, tmp, sizeof tmp);
          if (r <= 0) {
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            drop_conn(ci);
            continue;
          }
          buf_add(&c->in, tmp, (size_t)r);
          size_t off = 0;
          while (c->in.len - off >= sizeof(struct wire_hdr)) {
            struct wire_hdr h;
            memcpy(&h, c->in.p + off, sizeof h);
            if (c->in.len - off < sizeof h + h.len) break;
            handle_host_msg(ci, &h, c->in.p + off + sizeof h);
            off += sizeof h + h.len;
          }
          buf_drop(&c->in, off);
        }
      }
    }
  }
  return NULL;
}

static void start_bridge(void) {
  const char *path = getenv("USBMTP_SOCKET");
  if (!path) {
    fprintf(stderr, "ffsshim: USBMTP_SOCKET is not set\n");
    return;
  }
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  /* A socket file left from an earlier run would make bind fail. */
  unlink(path);
  if (bind(lfd, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(lfd, 8) < 0) {
    fprintf(stderr, "ffsshim: cannot listen on %s: %s\n", path, strerror(errno));
    return;
  }
  /* Non-blocking, so that open_endpoint cannot hang on a full pipe when it wakes the bridge. */
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) return;
  pthread_t t;
  pthread_create(&t, NULL, bridge_main, (void *)(intptr_t)lfd);
  pthread_detach(t);
}

/* ---------- the responder's side ---------- */

static int ep_of_path(const char *path) {
  const char *dir = getenv("USBMTP_FFS");
  if (!dir || !path) return -1;
  size_t n = strlen(dir);
  /* The match is exact: with USBMTP_FFS set to /tmp/ffs, /tmp/ffs/ep2 gives 2, while /tmp/ffs/ep4
     and /tmp/ffs/ep2x give -1 and are opened as ordinary files. */
  if (strncmp(path, dir, n) != 0 || strncmp(path + n, "/ep", 3) != 0) return -1;
  char c = path[n + 3];
  if (c < '0' || c > '3' || path[n + 4] != '\0') return -1;
  return c - '0';
}

static int open_endpoint(int ep) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -1;
  if (sv[0] >= MAXFD) {
    real_close(sv[0]);
    real_close(sv[1]);
    errno = EMFILE;
    return -1;
  }
  /* Only the bridge's half is non-blocking. The responder's reads have to wait for data, but the
     bridge must not get stuck on one endpoint while it serves the rest. */
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  pthread_mutex_lock(&lock);
  if (ep == 0 && wake_pipe[0] < 0) {
    pthread_mutex_unlock(&lock);
    start_bridge();
    pthread_mutex_lock(&lock);
  }
  /* Reopening an endpoint replaces the previous pair; closing the old half gives a reader still
     holding the earlier descriptor an end of stream. */
  if (bridge_end[ep] >= 0) real_close(bridge_end[ep]);
  bridge_end[ep] = sv[1];
  fd_ep[sv[0]] = (unsigned char)(ep + 1);
  pthread_mutex_unlock(&lock);
  /* Must follow the assignment to bridge_end, or the bridge could rebuild its list without the new
     endpoint. */
  if (wake_pipe[1] >= 0) real_write(wake_pipe[1], "", 1);
  logf_("opened ep%d as fd %d\n", ep, sv[0]);
  return sv[0];
}

static int ep_of_fd(int fd) {
  return (fd >= 0 && fd < MAXFD) ? fd_ep[fd] - 1 : -1;
}

static int do_open(int (*fn)(const char *, int, ...), const char *path, int flags, va_list ap) {
  int ep = ep_of_path(path);
  if (ep >= 0) return open_endpoint(ep);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  return fn(path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int r = do_open(real_open, path, flags, ap);
  va_end(ap);
  return r;
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int r = do_open(real_open64, path, flags, ap);
  va_end(ap);
  return r;
}

static ssize_t frame0(int fd, uint32_t flag, const void *buf, size_t n) {
  uint32_t len = (uint32_t)n | flag;
  unsigned char hdr[4];
  memcpy(hdr, &len, 4);
  if (write_all(fd, hdr, 4) < 0 || write_all(fd, buf, n) < 0) return -1;
  /* The 4-byte header is left out of the count, so the responder sees the result a plain write
     would give. */
  return (ssize_t)n;
}

static ssize_t ep0_write(int fd, const void *buf, size_t n) {
  /* The first two writes are the descriptors and the strings, which the bridge recognises by the
     same order. Request state does not apply to them. */
  if (ep0_frames_written < 2) {
    ep0_frames_written++;
    return frame0(fd, 0, buf, n);
  }
  if (pending_dir == 2) { /* writing during an OUT request stalls it */
    pending_dir = 0;
    frame0(fd, STALL_FLAG, NULL, 0);
    errno = EL2HLT;
    return -1;
  }
  pending_dir = 0;
  return frame0(fd, 0, buf, n);
}

static ssize_t ep0_read(int fd, void *buf, size_t n) {
  if (pending_dir == 1) { /* reading during an IN request stalls it */
    pending_dir = 0;
    frame0(fd, STALL_FLAG, NULL, 0);
    errno = EL2HLT;
    return -1;
  }
  /* An OUT request without a data stage is finished here without reading the socket, since no
     frame would arrive for it. */
  if (pending_dir == 2 && (n == 0 || pending_out_len == 0)) {
    pending_dir = 0;
    frame0(fd, ACK_FLAG, NULL, 0);
    return 0;
  }
  uint32_t len;
  if (read_all(fd, &len, 4) < 0) {
    errno = EIO;
    return -1;
  }
  unsigned char *tmp = malloc(len ? len : 1);
  if (read_all(fd, tmp, len) < 0) {
    free(tmp);
    errno = EIO;
    return -1;
  }
  /* The whole frame has been taken off the socket even if the buffer is smaller. The surplus is
     discarded, which keeps the next read aligned on a length. */
  size_t k = len < n ? len : n;
  memcpy(buf, tmp, k);
  /* Tested before the event check, so that a 12-byte data stage cannot be mistaken for a setup
     event. */
  if (pending_dir == 2) { /* that was the data stage of an OUT request */
    pending_dir = 0;
    frame0(fd, ACK_FLAG, NULL, 0);
  } else if (len == 12 && tmp[8] == FUNCTIONFS_SETUP) {
    struct usb_ctrlrequest rq;
    memcpy(&rq, tmp, sizeof rq);
    /* Bit 7 of bRequestType is the direction: 0xA1 is an IN request that expects a write next,
       0x21 an OUT request that expects a read. */
    pending_dir = (rq.bRequestType & 0x80) ? 1 : 2;
    pending_out_len = rq.wLength;
    logf_("setup %02x %02x len %u\n", rq.bRequestType, rq.bRequest, rq.wLength);
  }
  free(tmp);
  return (ssize_t)k;
}

/* Device-to-host data: cut into packets; an empty write is a zero-length packet. */
static ssize_t ep_in_write(int fd, const void *buf, size_t n) {
  const unsigned char *p = buf;
  size_t off = 0;
  unsigned char pkt[2 + USBMTP_MAXPACKET];
  /* The body runs once even for n = 0, which produces the zero-length packet. A write that is an
     exact multiple of the packet size ends with a full packet, so the responder has to send an
     empty write itself to end such a transfer. */
  do {
    uint16_t k = (uint16_t)((n - off) < USBMTP_MAXPACKET ? (n - off) : USBMTP_MAXPACKET);
    memcpy(pkt, &k, 2);
    memcpy(pkt + 2, p + off, k);
    if (write_all(fd, pkt, 2u + k) < 0) return -1;
    off += k;
  } while (off < n);
  return (ssize_t)n;
}

/* Host-to-device data: fills the buffer until it is full or a short packet ends the transfer. */
static ssize_t ep_out_read(int fd, void *buf, size_t n) {
  unsigned char *p = buf;
  size_t got = 0;
  for (;;) {
    if (ep2_rest_off < ep2_rest_len) {
      size_t k = ep2_rest_len - ep2_rest_off;
      if (k > n - got) k = n - got;
      memcpy(p + got, ep2_rest + ep2_rest_off, k);
      ep2_rest_off += k;
      got += k;
      /* The buffer is full in mid-packet; the remainder is served by the next read before anything
         is taken from the socket. */
      if (ep2_rest_off < ep2_rest_len) return (ssize_t)got;
      if (ep2_rest_short) return (ssize_t)got;
      if (got == n) return (ssize_t)got;
    }
    uint16_t len;
    if (read_all(fd, &len, 2) < 0 || read_all(fd, ep2_rest, len) < 0) {
      /* Bytes already gathered are returned first, and the failure shows up on a following call. */
      if (got) return (ssize_t)got;
      errno = EIO;
      return -1;
    }
    ep2_rest_len = len;
    ep2_rest_off = 0;
    ep2_rest_short = len < USBMTP_MAXPACKET;
    /* A zero-length packet ends the transfer and returns 0 if nothing came before it. */
    if (len == 0) return (ssize_t)got;
  }
}

ssize_t read(int fd, void *buf, size_t n) {
  int ep = ep_of_fd(fd);
  if (ep == 0) return ep0_read(fd, buf, n);
  if (ep == 2) return ep_out_read(fd, buf, n);
  return real_read(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  int ep = ep_of_fd(fd);
  if (ep == 0) return ep0_write(fd, buf, n);
  if (ep == 1 || ep == 3) return ep_in_write(fd, buf, n);
  return real_write(fd, buf, n);
}

int close(int fd) {
  int ep = ep_of_fd(fd);
  if (ep >= 0) {
    /* Cleared before the real close, because the kernel may hand the same number to another open
       at once, and a stale entry would treat that file as an endpoint. */
    fd_ep[fd] = 0;
    logf_("closed ep%d\n", ep);
  }
  return real_close(fd);
}

int ioctl(int fd, unsigned long req, ...) {
  va_list ap;
  va_start(ap, req);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  int ep = ep_of_fd(fd);
  if (ep >= 0) {
    logf_("ioctl ep%d 0x%lx\n", ep, req);
    /* Both reverse lookups answer with the endpoint number itself. */
    if (req == FUNCTIONFS_ENDPOINT_REVMAP || req == FUNCTIONFS_INTERFACE_REVMAP) return ep;
    return 0; /* halt clearing and FIFO flushes have nothing to do here */
  }
  return real_ioctl(fd, req, arg);
}
