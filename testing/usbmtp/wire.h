/* Messages between the emulated host controller (our libusb) and the
 * endpoint bridge inside the responder. Little-endian, host order is fine:
 * both ends always run on the same machine. */
#ifndef USBMTP_WIRE_H
#define USBMTP_WIRE_H
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum {
  W_DESCS = 1,    /* bridge->host: FunctionFS descriptor blob */
  W_STRINGS = 2,  /* bridge->host: FunctionFS string blob */
  W_CLAIM = 3,    /* host->bridge: take the endpoints */
  W_CLAIM_OK = 4,
  W_CLAIM_BUSY = 5,
  W_RELEASE = 6,  /* host->bridge: give the endpoints back */
  W_DATA = 7,     /* packet stream bytes of one endpoint */
  W_SETUP = 8,    /* host->bridge: 8-byte setup packet, then OUT data */
  W_CTRL = 9,     /* bridge->host: reply to a setup; flags in ep field */
  W_RELEASED = 10, /* bridge->host: the endpoints are free again */
};

/* W_CTRL flags */
enum { CTRL_DATA = 0, CTRL_STALL = 1, CTRL_ACK = 2 };

struct wire_hdr {
  uint8_t type;
  uint8_t ep;
  uint16_t pad;
  uint32_t len;
};

/* Endpoint data travels as USB packets: a 16-bit length then the bytes. A
 * packet shorter than the maximum (including an empty one) ends a transfer. */
#define USBMTP_MAXPACKET 512

/* A growing byte buffer for the message streams of both ends. */
struct buf {
  unsigned char *p;
  size_t len, cap;
};

static inline void buf_add(struct buf *b, const void *d, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->len + n) cap *= 2;
    b->p = (unsigned char *)realloc(b->p, cap);
    b->cap = cap;
  }
  if (n) memcpy(b->p + b->len, d, n);
  b->len += n;
}

static inline void buf_drop(struct buf *b, size_t n) {
  memmove(b->p, b->p + n, b->len - n);
  b->len -= n;
}

#endif
