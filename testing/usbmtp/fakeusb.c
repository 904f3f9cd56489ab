/* A stand-in for libusb-1.0 that presents emulated USB devices. Each device
 * is a file "<name>.dev" in the directory named by USBMTP_BUS; its endpoints
 * are reached through the socket the device's responder listens on. Only the
 * calls an MTP host library needs are provided, with a real bus's transfer
 * rules: a bulk read ends when the buffer is full or on a short packet. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <libusb.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "wire.h"

/* Keeps a function visible in the shared library even if the build hides symbols by default; the
   static helpers stay private to it. */
#define EXPORT __attribute__((visibility("default")))
/* Caps how many .dev names one listing collects. The cap applies while the folder is being read,
   before the names are sorted. */
#define MAXDEV 32
#define MAXSTR 16

struct libusb_context {
  int unused;
};

/* One emulated device as read at one moment. Each listing and each hotplug arrival loads its own
   copy, so the same .dev file can be behind several of these. The descriptors point at one another
   inside the struct (cfg to iface to alt to eps), so it must not be copied or moved as a whole. */
struct libusb_device {
  struct libusb_device *next_known;
  int refs;
  libusb_context *ctx; /* the context that listed it; NULL: any */
  char sock[256];
  uint16_t vid, pid;
  uint8_t bus, addr;
  int open_fails, claim_busy;
  char *str[MAXSTR]; /* 1..3 device strings, 4.. the function's strings */
  int nstr;
  struct libusb_endpoint_descriptor eps[8];
  struct libusb_interface_descriptor alt;
  struct libusb_interface iface;
  struct libusb_config_descriptor cfg;
  unsigned char raw_cfg[256];
  int raw_cfg_len;
};

/* One open connection to a responder. Bytes from the socket collect in "in", and pump sorts
   complete messages from there into the endpoint queues, the control reply or the claim reply.
   Whoever waits for one kind of message therefore keeps the others for later. */
struct libusb_device_handle {
  libusb_device *dev;
  int fd;
  /* Set once the connection has failed and not cleared again; most calls then answer
     LIBUSB_ERROR_NO_DEVICE without touching the socket. */
  int gone;
  int claimed;
  struct buf in;
  /* Indexed by endpoint number, 0 to 3. Holds packets as a two-byte length followed by the data,
     so packet borders survive the byte stream; pump drops data for higher numbers. */
  struct buf ep[4];
  /* ctrl_have says that a control reply is in ctrl. ctrl_flag is the endpoint field of that
     reply's header, which carries CTRL_STALL when the device refused the request. */
  int ctrl_have, ctrl_flag;
  struct buf ctrl;
  /* The last answer to a claim or release, 0 while request still waits for one. */
  int claim_reply;
  struct libusb_transfer *intr; /* the one pending interrupt transfer */
  struct libusb_device_handle *next;
};

/* Stands for the NULL context in comparisons and callbacks. It is static, so libusb_exit must not
   free it. */
static struct libusb_context default_ctx;
/* Handles linked through next: libusb_open puts them in front, libusb_close takes them out, and
   event handling walks the list to find pending transfers. */
static struct libusb_device_handle *open_handles;

/* An event loop with nothing to wait for sleeps here until its time is up
 * or something it may care about happens (a transfer submitted, a handle
 * closed, a wake-up asked for), instead of returning at once and spinning. */
static pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
/* Waited on against CLOCK_REALTIME, the default for a statically initialised condition; the event
   loop works out its end time on that clock. */
static pthread_cond_t idle_cond = PTHREAD_COND_INITIALIZER;
/* Counts wake-ups. A sleeper notes the value before it looks for work and sleeps only while it is
   unchanged, so a wake-up between the look and the sleep is not lost. */
static unsigned long idle_seq;

/* The count changes under the lock the sleeper holds when it tests it; broadcasting without the
   change would send the sleeper back to sleep. */
static void wake_idle(void) {
  pthread_mutex_lock(&idle_lock);
  idle_seq++;
  pthread_cond_broadcast(&idle_cond);
  pthread_mutex_unlock(&idle_lock);
}
/* -1 until the first message, when dbg looks up the environment variable once and keeps the answer
   as 0 or 1. */
static int debug = -1;

static void dbg(const char *fmt, ...) {
  if (debug < 0) debug = getenv("USBMTP_DEBUG") != NULL;
  if (!debug) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "[fakeusb] ");
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

/* The monotonic clock keeps deadlines right when the system time is set during a wait. */
static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Returns a connected socket the caller must close, or -1. SOCK_CLOEXEC keeps it out of programs
   the host starts, which would otherwise hold the connection open after the host closed it. */
static int connect_to(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
   vanished responder into an error return instead of a SIGPIPE that would end the host program. */
static int send_all(int fd, const void *d, size_t n) {
  const unsigned char *p = d;
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The header goes first and tells the receiver how many payload bytes follow. With n 0 the header
   is the whole message, and d may be NULL as in request. */
static int send_msg(int fd, int type, int ep, const void *d, size_t n) {
  struct wire_hdr h = {(uint8_t)type, (uint8_t)ep, 0, (uint32_t)n};
  if (send_all(fd, &h, sizeof h) < 0) return -1;
  return send_all(fd, d, n);
}

/* Reads one message with a deadline; returns its type, 0 on timeout, -1 when the device is gone. */
static int read_msg(int fd, struct buf *in, struct wire_hdr *h, struct buf *out, long long deadline) {
  /* Buffered bytes are tried before the deadline and the socket, so a message that has already
     arrived is returned even when the time is up. A deadline of 0 means to wait without limit. */
  for (;;) {
    if (in->len >= sizeof *h) {
      memcpy(h, in->p, sizeof *h);
      /* Nothing is taken from "in" until header and payload are both complete, so a message split
         over several reads is put together across rounds, or across calls when one of them times
         out. */
      if (in->len >= sizeof *h + h->len) {
        out->len = 0;
        buf_add(out, in->p + sizeof *h, h->len);
        buf_drop(in, sizeof *h + h->len);
        return h->type;
      }
    }
    int wait = -1;
    if (deadline) {
      /* The remaining time is worked out afresh each round; an interrupted poll or a partial
         message does not extend the deadline. */
      long long left = deadline - now_ms();
      if (left <= 0) return 0;
      wait = (int)left;
    }
    struct pollfd pf = {fd, POLLIN, 0};
    int r = poll(&pf, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return 0;
    unsigned char tmp[65536];
    /* One read can bring a piece of a message or several at once. What lies beyond the first stays
       in "in" for the next call. */
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    /* A result of 0 means that the responder closed its end, which counts as the device being gone
       just like an error. */
    if (n <= 0) return -1;
    buf_add(in, tmp, (size_t)n);
  }
}

/* ---------- descriptors ---------- */

static void parse_descs(libusb_device *d, const unsigned char *p, size_t n) {
  /* Finds how many descriptors there are per speed and where they start. With magic 3, the three
     lowest flag bits say which counts follow from byte 12: flags 3 puts counts at 12 and 16 and
     the descriptors at 20. Otherwise two counts sit at 8 and 12 and the descriptors start at 16. */
  uint32_t magic, flags = 0, counts[3] = {0, 0, 0};
  size_t off;
  memcpy(&magic, p, 4);
  if (magic == 3) {
    memcpy(&flags, p + 8, 4);
    off = 12;
    for (int i = 0; i < 3; i++)
      if (flags & (1u << i)) {
        memcpy(&counts[i], p + off, 4);
        off += 4;
      }
  } else {
    memcpy(&counts[0], p + 8, 4);
    memcpy(&counts[1], p + 12, 4);
    off = 16;
  }
  /* use the high-speed set when there is one */
  int skip = counts[1] ? (int)counts[0] : 0;
  /* With 4 full-speed and 4 high-speed descriptors, skip is 4 and take is 4: the loop walks all 8
     but uses only numbers 4 to 7. Skipped ones must still be walked, because only their own length
     bytes tell where the next begins. */
  int take = counts[1] ? (int)counts[1] : (int)counts[0];
  int neps = 0;
  memset(&d->alt, 0, sizeof d->alt);
  for (int i = 0; i < skip + take && off + 2 <= n; i++) {
    const unsigned char *q = p + off;
    if (i >= skip) {
      /* Only the first interface descriptor of the set is used; bLength, cleared above, shows
         whether one has been taken. */
      if (q[1] == LIBUSB_DT_INTERFACE && !d->alt.bLength) {
        d->alt.bLength = q[0];
        d->alt.bDescriptorType = q[1];
        d->alt.bInterfaceNumber = q[2];
        d->alt.bAlternateSetting = q[3];
        d->alt.bInterfaceClass = q[5];
        d->alt.bInterfaceSubClass = q[6];
        d->alt.bInterfaceProtocol = q[7];
        /* The function's strings are stored behind the three device strings, so its string 1
           becomes index 4, which string_of finds in str[3]. Index 0 means no string and stays 0. */
        d->alt.iInterface = q[8] ? (uint8_t)(q[8] + 3) : 0;
      } else if (q[1] == LIBUSB_DT_ENDPOINT && neps < 8) {
        struct libusb_endpoint_descriptor *e = &d->eps[neps++];
        memset(e, 0, sizeof *e);
        e->bLength = 7;
        e->bDescriptorType = LIBUSB_DT_ENDPOINT;
        e->bEndpointAddress = q[2];
        e->bmAttributes = q[3];
        /* Descriptor numbers are little-endian: bytes 00 02 give 0x0200, which is 512. */
        e->wMaxPacketSize = (uint16_t)(q[4] | q[5] << 8);
        e->bInterval = q[6];
      }
    }
    /* The first byte of a descriptor is its length, so kinds not handled here are stepped over. */
    off += q[0];
  }
  /* Counts the endpoints really stored, not the number the responder's interface descriptor
     states, so that it matches the eps array it describes. */
  d->alt.bNumEndpoints = (uint8_t)neps;
  d->alt.endpoint = d->eps;
  d->iface.altsetting = &d->alt;
  d->iface.num_altsetting = 1;
  memset(&d->cfg, 0, sizeof d->cfg);
  d->cfg.bLength = 9;
  d->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  d->cfg.bNumInterfaces = 1;
  d->cfg.bConfigurationValue = 1;
  d->cfg.bmAttributes = 0x80;
  /* In USB's units of 2 mA, so 50 stands for 100 mA. */
  d->cfg.MaxPower = 50;
  d->cfg.interface = &d->iface;
  /* the same as raw bytes, for GET_DESCRIPTOR requests */
  unsigned char *r = d->raw_cfg;
  /* Configuration, interface and endpoint descriptors take 9, 9 and 7 bytes: three endpoints give
     39. At the limit of eight it is 74, which fits both raw_cfg and the single length byte written
     below. */
  int len = 9 + 9 + 7 * neps;
  unsigned char c[9] = {9, 2, (unsigned char)len, 0, 1, 1, 0, 0x80, 50};
  memcpy(r, c, 9);
  unsigned char a[9] = {9, 4, d->alt.bInterfaceNumber, 0, (unsigned char)neps, d->alt.bInterfaceClass,
                        d->alt.bInterfaceSubClass, d->alt.bInterfaceProtocol, d->alt.iInterface};
  memcpy(r + 9, a, 9);
  for (int i = 0; i < neps; i++) {
    unsigned char e[7] = {7, 5, d->eps[i].bEndpointAddress, d->eps[i].bmAttributes,
                          (unsigned char)(d->eps[i].wMaxPacketSize & 0xff),
                          (unsigned char)(d->eps[i].wMaxPacketSize >> 8), d->eps[i].bInterval};
    /* Endpoints follow the first two descriptors, at 18, 25, 32 and so on. */
    memcpy(r + 18 + 7 * i, e, 7);
  }
  d->cfg.wTotalLength = (uint16_t)len;
  d->raw_cfg_len = len;
}

/* Appends the function's strings from str[3] on, since load_device has already set nstr to 3. That
   leaves room for 13; further ones are ignored. */
static void parse_strings(libusb_device *d, const unsigned char *p, size_t n) {
  uint32_t count, langs;
  if (n < 16) return;
  memcpy(&count, p + 8, 4);
  memcpy(&langs, p + 12, 4);
  size_t off = 16 + 2; /* first language only */
  for (uint32_t i = 0; i < count && off < n && d->nstr < MAXSTR; i++) {
    /* The length is bounded by the end of the message, so a last string without its terminating
       zero is still taken. */
    size_t l = strnlen((const char *)p + off, n - off);
    d->str[d->nstr++] = strndup((const char *)p + off, l);
    off += l + 1;
  }
}

/* Every live device stays reachable, as in libusb's context: callers may keep
 * references they never drop (libmtp frees device lists without unref). */
static libusb_device *known_devices;
/* Guards the links of known_devices only; reference counts are changed atomically without it. */
static pthread_mutex_t known_lock = PTHREAD_MUTEX_INITIALIZER; /* the hotplug watcher loads devices too */

/* Runs when the last reference goes, or from load_device for a device that failed before it was
   linked in; the search then finds nothing and only the memory is freed. */
static void free_device(libusb_device *d) {
  pthread_mutex_lock(&known_lock);
  for (libusb_device **p = &known_devices; *p; p = &(*p)->next_known)
    if (*p == d) {
      *p = d->next_known;
      break;
    }
  pthread_mutex_unlock(&known_lock);
  for (int i = 0; i < d->nstr; i++) free(d->str[i]);
  free(d);
}

/* Works in place and returns a pointer into s, so the result lives as long as the line buffer and
   must not be freed. Values that are kept have to be copied. */
static char *trim(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = strlen(s);
  while (n && (s[n - 1] == '\n' || s[n - 1] == ' ' || s[n - 1] == '\r')) s[--n] = 0;
  return s;
}

/* Reads the .dev file, then asks the responder for descriptors and strings over a short
   connection. Returns a device with one reference that belongs to the caller, or NULL when the
   file cannot be opened, nobody answers, or the answers do not both arrive in time. */
static libusb_device *load_device(const char *bus, const char *name) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", bus, name);
  FILE *f = fopen(path, "r");
  if (!f) return NULL;
  libusb_device *d = calloc(1, sizeof *d);
  d->refs = 1;
  /* The three device strings exist as empty heap strings from the start, so a key in the file can
     free and replace one, and free_device can free them all, whether or not the file names them. */
  d->nstr = 3;
  for (int i = 0; i < 3; i++) d->str[i] = strdup("");
  char line[512];
  while (fgets(line, sizeof line, f)) {
    /* The key ends at the first space and the rest is the value: "vendor 0x1234" sets vid to
       0x1234. Lines without a space are skipped. Base 0 lets strtoul accept decimal as well as 0x
       numbers. */
    char *sp = strchr(line, ' ');
    if (!sp) continue;
    *sp = 0;
    char *v = trim(sp + 1);
    if (!strcmp(line, "socket")) snprintf(d->sock, sizeof d->sock, "%s", v);
    else if (!strcmp(line, "vendor")) d->vid = (uint16_t)strtoul(v, NULL, 0);
    else if (!strcmp(line, "product")) d->pid = (uint16_t)strtoul(v, NULL, 0);
    else if (!strcmp(line, "bus")) d->bus = (uint8_t)strtoul(v, NULL, 0);
    else if (!strcmp(line, "address")) d->addr = (uint8_t)strtoul(v, NULL, 0);
    else if (!strcmp(line, "open")) d->open_fails = !strcmp(v, "fail");
    else if (!strcmp(line, "claim")) d->claim_busy = !strcmp(v, "busy");
    else if (!strcmp(line, "manufacturer")) { free(d->str[0]); d->str[0] = strdup(v); }
    else if (!strcmp(line, "product_name")) { free(d->str[1]); d->str[1] = strdup(v); }
    else if (!strcmp(line, "serial")) { free(d->str[2]); d->str[2] = strdup(v); }
  }
  fclose(f);
  /* a device is on the bus only while its responder answers */
  int fd = connect_to(d->sock);
  if (fd < 0) {
    dbg("%s: no responder at %s\n", name, d->sock);
    free_device(d);
    return NULL;
  }
  struct buf in = {0}, msg = {0};
  struct wire_hdr h;
  /* Bit 1 marks the descriptors and bit 2 the strings, so 3 means both are there, in whichever
     order they came. */
  int have = 0;
  /* One limit of five seconds covers both messages together; a silent responder can hold up a
     listing that long. */
  long long deadline = now_ms() + 5000;
  while (have != 3) {
    int t = read_msg(fd, &in, &h, &msg, deadline);
    if (t <= 0) break;
    if (t == W_DESCS) { parse_descs(d, msg.p, msg.len); have |= 1; }
    if (t == W_STRINGS) { parse_strings(d, msg.p, msg.len); have |= 2; }
  }
  /* This connection served only to ask. libusb_open makes its own, which lasts as long as the
     handle. */
  close(fd);
  free(in.p);
  free(msg.p);
  if (have != 3) {
    dbg("%s: responder gave no descriptors\n", name);
    free_device(d);
    return NULL;
  }
  dbg("%s: %04x:%04x bus %d address %d\n", name, d->vid, d->pid, d->bus, d->addr);
  /* Linked in only after it is completely filled, so an entry in known_devices has its descriptors
     and strings. */
  pthread_mutex_lock(&known_lock);
  d->next_known = known_devices;
  known_devices = d;
  pthread_mutex_unlock(&known_lock);
  return d;
}

/* qsort passes pointers to the array elements, which are themselves pointers, hence the extra
   dereference. */
static int cmp_names(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* ---------- the library interface ---------- */

EXPORT int libusb_init(libusb_context **ctx) {
  /* A context carries no state of its own; its address alone tells which handles and callbacks
     belong together. */
  if (ctx) *ctx = calloc(1, sizeof(libusb_context));
  return 0;
}

/* Wakes a sleeping event loop before the context goes. A NULL context has nothing to free. */
EXPORT void libusb_exit(libusb_context *ctx) {
  wake_idle();
  if (ctx && ctx != &default_ctx) free(ctx);
}

EXPORT int libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
  (void)ctx;
  (void)option;
  return 0;
}

/* USBMTP_LIST_LOG names a file that gets a line for every listing of the
 * bus: tests check that a program does not look at the bus on its own. */
static void log_listing(void) {
  const char *path = getenv("USBMTP_LIST_LOG");
  FILE *f = path && *path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
}

/* Looks at the folder anew each time and connects to each responder, so the result shows who
   answers now. An unset USBMTP_BUS or a folder that cannot be opened gives an empty list and 0,
   not an error. Each entry carries one reference for the caller. */
EXPORT ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  log_listing();
  const char *bus = getenv("USBMTP_BUS");
  char *names[MAXDEV];
  int n = 0;
  DIR *dir = bus ? opendir(bus) : NULL;
  if (dir) {
    struct dirent *e;
    while ((e = readdir(dir)) && n < MAXDEV) {
      size_t l = strlen(e->d_name);
      /* The name must be longer than the suffix, so a file called just ".dev" is not a device. */
      if (l > 4 && !strcmp(e->d_name + l - 4, ".dev")) names[n++] = strdup(e->d_name);
    }
    closedir(dir);
  }
  /* readdir gives no fixed order; sorting by name makes the device order repeatable. */
  qsort(names, (size_t)n, sizeof *names, cmp_names);
  /* The extra zeroed slot is the NULL that ends the list, also when some devices fail to load and
     fewer slots are filled. */
  libusb_device **out = calloc((size_t)n + 1, sizeof *out);
  int k = 0;
  for (int i = 0; i < n; i++) {
    libusb_device *d = load_device(bus, names[i]);
    if (d) {
      d->ctx = ctx;
      out[k++] = d;
    }
    free(names[i]);
  }
  *list = out;
  return k;
}

EXPORT libusb_device *libusb_ref_device(libusb_device *d) {
  /* Atomic because the hotplug watcher thread takes and drops references alongside the host's
     threads. */
  __atomic_add_fetch(&d->refs, 1, __ATOMIC_ACQ_REL);
  return d;
}

EXPORT void libusb_unref_device(libusb_device *d) {
  if (d && __atomic_sub_fetch(&d->refs, 1, __ATOMIC_ACQ_REL) == 0) free_device(d);
}

/* With unref 0 only the array is freed and the references pass to the caller, who then has to drop
   them one by one. */
EXPORT void libusb_free_device_list(libusb_device **list, int unref) {
  if (!list) return;
  if (unref)
    for (libusb_device **p = list; *p; p++) libusb_unref_device(*p);
  free(list);
}

/* Built from vendor and product id plus fixed values. The raw bytes in libusb_control_transfer
   describe the same device and must be changed together with this. */
EXPORT int libusb_get_device_descriptor(libusb_device *d, struct libusb_device_descriptor *desc) {
  memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = 0; /* class given per interface, as composite gadgets do */
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = d->vid;
  desc->idProduct = d->pid;
  desc->bcdDevice = 0x0100;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  desc->iSerialNumber = 3;
  desc->bNumConfigurations = 1;
  return 0;
}

EXPORT uint8_t libusb_get_bus_number(libusb_device *d) { return d->bus; }
EXPORT uint8_t libusb_get_device_address(libusb_device *d) { return d->addr; }

/* There is one configuration, index 0. The copy's interface pointer still leads into the device,
   so the device must outlive it. */
EXPORT int libusb_get_config_descriptor(libusb_device *d, uint8_t idx, struct libusb_config_descriptor **cfg) {
  if (idx != 0) return LIBUSB_ERROR_NOT_FOUND;
  /* callers free what they get, so hand out a copy that owns nothing else */
  struct libusb_config_descriptor *c = malloc(sizeof *c);
  *c = d->cfg;
  *cfg = c;
  return 0;
}

EXPORT int libusb_get_active_config_descriptor(libusb_device *d, struct libusb_config_descriptor **cfg) {
  return libusb_get_config_descriptor(d, 0, cfg);
}

EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor *cfg) { free(cfg); }

/* USBMTP_OPEN_LOG names a file that gets "vvvv:pppp" for every opening:
 * tests check which devices a program ever opened. */
static void log_open(const libusb_device *d) {
  const char *path = getenv("USBMTP_OPEN_LOG");
  FILE *f = path && *path ? fopen(path, "a") : NULL;
  if (!f) return;
  fprintf(f, "%04x:%04x\n", d->vid, d->pid);
  fclose(f);
}

EXPORT int libusb_open(libusb_device *d, libusb_device_handle **out) {
  /* Logged before any check, so a refused opening is recorded too. */
  log_open(d);
  if (d->open_fails) {
    dbg("open %04x:%04x refused\n", d->vid, d->pid);
    return LIBUSB_ERROR_ACCESS;
  }
  /* The file may promise a device whose responder has gone since the listing; that shows here as
     LIBUSB_ERROR_NO_DEVICE, unlike the refusal set in the file. */
  int fd = connect_to(d->sock);
  if (fd < 0) return LIBUSB_ERROR_NO_DEVICE;
  libusb_device_handle *h = calloc(1, sizeof *h);
  /* The handle holds its own reference, so the caller may free the device list while the handle is
     open. */
  h->dev = libusb_ref_device(d);
  h->fd = fd;
  h->next = open_handles;
  open_handles = h;
  *out = h;
  return 0;
}

static int request(libusb_device_handle *h, int type);

/* The release goes first because request needs the socket and the buffers. It also waits for the
   device's answer, so the interface is normally free by the time this returns and another host can
   claim it. */
EXPORT void libusb_close(libusb_device_handle *h) {
  if (!h) return;
  if (h->claimed && !h->gone) {
    h->claimed = 0;
    request(h, W_RELEASE);
  }
  for (libusb_device_handle **p = &open_handles; *p; p = &(*p)->next)
    if (*p == h) {
      *p = h->next;
      break;
    }
  close(h->fd);
  wake_idle();
  free(h->in.p);
  free(h->ctrl.p);
  for (int i = 0; i < 4; i++) free(h->ep[i].p);
  libusb_unref_device(h->dev);
  free(h);
}

EXPORT libusb_device *libusb_get_device(libusb_device_handle *h) { return h->dev; }

EXPORT int libusb_kernel_driver_active(libusb_device_handle *h, int iface) {
  (void)h;
  (void)iface;
  return 0;
}

EXPORT int libusb_detach_kernel_driver(libusb_device_handle *h, int iface) {
  (void)h;
  (void)iface;
  /* The libusb answer for an interface that has no kernel driver attached. */
  return LIBUSB_ERROR_NOT_FOUND;
}

EXPORT int libusb_set_configuration(libusb_device_handle *h, int cfg) {
  (void)h;
  /* The device has configuration 1 only. 0 and -1, which ask for the unconfigured state, are
     accepted without changing anything. */
  return (cfg == 1 || cfg == -1 || cfg == 0) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

/* Reads one message for this handle and files it; -1 when the device is gone, 0 on timeout. */
static int pump(libusb_device_handle *h, long long deadline) {
  if (h->gone) return -1;
  struct wire_hdr hd;
  struct buf msg = {0};
  int t = read_msg(h->fd, &h->in, &hd, &msg, deadline);
  /* From here on the handle is dead, and later calls of pump return at the top without reading. */
  if (t < 0) h->gone = 1;
  /* Appended, not replaced: data may come while the host waits for a claim or control reply, and
     next_packet picks it up later in order. */
  if (t == W_DATA && hd.ep < 4) buf_add(&h->ep[hd.ep], msg.p, msg.len);
  if (t == W_CTRL) {
    h->ctrl_have = 1;
    h->ctrl_flag = hd.ep;
    /* A new control reply replaces the one before it. */
    h->ctrl.len = 0;
    buf_add(&h->ctrl, msg.p, msg.len);
  }
  if (t == W_CLAIM_OK || t == W_CLAIM_BUSY || t == W_RELEASED) h->claim_reply = t;
  free(msg.p);
  /* 1 means that some message was filed, not necessarily the one the caller wants. Callers
     therefore loop and test their own condition after each call. */
  return t < 0 ? -1 : t > 0;
}

/* Turns a libusb timeout into a point in time; 0, libusb's "no limit", stays 0, which read_msg
   takes the same way. */
static long long deadline_of(unsigned int timeout) {
  return timeout ? now_ms() + timeout : 0;
}

/* Sends a request and waits for the device's answer (a message type or a libusb error). */
static int request(libusb_device_handle *h, int type) {
  if (send_msg(h->fd, type, 0, NULL, 0) < 0) return LIBUSB_ERROR_NO_DEVICE;
  /* Cleared before the first pump, so an answer to an earlier request cannot end this wait. */
  h->claim_reply = 0;
  long long deadline = now_ms() + 5000;
  while (!h->claim_reply) {
    int r = pump(h, deadline);
    if (r < 0) return LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && now_ms() >= deadline) return LIBUSB_ERROR_TIMEOUT;
  }
  /* Message types are positive and libusb errors negative, so one return value carries both. */
  return h->claim_reply;
}

EXPORT int libusb_claim_interface(libusb_device_handle *h, int iface) {
  if (iface != h->dev->alt.bInterfaceNumber) return LIBUSB_ERROR_NOT_FOUND;
  /* Busy by the .dev file is permanent, so it is answered at once without the retries below. */
  if (h->dev->claim_busy) return LIBUSB_ERROR_BUSY;
  if (h->claimed) return 0;
  /* A host that just let go (or died) may not have been seen by the device
   * yet, so a busy answer is asked again for a short while. */
  long long give_up = now_ms() + 1000;
  for (;;) {
    int r = request(h, W_CLAIM);
    /* Only a busy answer is worth asking again; an error from request, such as a timeout, goes
       straight to the caller. */
    if (r != W_CLAIM_BUSY) {
      if (r != W_CLAIM_OK) return r;
      h->claimed = 1;
      return 0;
    }
    if (now_ms() >= give_up) return LIBUSB_ERROR_BUSY;
    /* Asks about every 20 ms for up to a second, so at most some fifty times. */
    usleep(20000);
  }
}

EXPORT int libusb_release_interface(libusb_device_handle *h, int iface) {
  (void)iface;
  if (!h->claimed) return LIBUSB_ERROR_NOT_FOUND;
  /* Cleared before the device answers: even when the release fails, this side no longer counts the
     interface as claimed and libusb_close does not ask again. */
  h->claimed = 0;
  int r = request(h, W_RELEASE);
  return r == W_RELEASED ? 0 : r;
}

EXPORT int libusb_clear_halt(libusb_device_handle *h, unsigned char ep) {
  (void)ep;
  /* Halts are not modelled, so there is nothing to clear; the call only reports whether the
     connection still stands. */
  return h->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
}

EXPORT int libusb_reset_device(libusb_device_handle *h) {
  return h->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
}

/* String indexes start at 1 while the array starts at 0. Index 0, the language list in USB, gives
   NULL here and is handled by the control transfer. */
static const char *string_of(libusb_device *d, int idx) {
  return (idx >= 1 && idx <= d->nstr) ? d->str[idx - 1] : NULL;
}

/* Returns the length without the closing zero. A longer string is cut to leave room for it:
   "Camera" with length 5 gives "Came" and returns 4. With length 0, n becomes -1 and the call is
   refused before anything is written. */
EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t idx, unsigned char *data, int length) {
  const char *s = string_of(h->dev, idx);
  if (!s) return LIBUSB_ERROR_PIPE; /* unknown index, 0xEE included: the device stalls */
  int n = (int)strlen(s);
  if (n > length - 1) n = length - 1;
  if (n < 0) return LIBUSB_ERROR_INVALID_PARAM;
  memcpy(data, s, (size_t)n);
  data[n] = 0;
  return n;
}

/* Packet stream of one endpoint: returns the next packet's length or a libusb error. */
static int next_packet(libusb_device_handle *h, int ep, unsigned char *pkt, long long deadline) {
  /* Takes packets from the endpoint's queue and reads the socket only when no complete one is
     there. Bytes 02 00 41 42 are one packet of two bytes, after which four bytes are dropped. A
     length of 0 is a real, empty packet, so 0 is not an error. */
  struct buf *b = &h->ep[ep];
  for (;;) {
    if (b->len >= 2) {
      uint16_t n;
      memcpy(&n, b->p, 2);
      if (b->len >= 2u + n) {
        memcpy(pkt, b->p + 2, n);
        buf_drop(b, 2u + n);
        return n;
      }
    }
    /* This may file messages for other endpoints or a control reply; the loop goes on until this
       endpoint has a packet or the time is up. */
    int r = pump(h, deadline);
    if (r < 0) return LIBUSB_ERROR_NO_DEVICE;
    if (r == 0 && deadline && now_ms() >= deadline) return LIBUSB_ERROR_TIMEOUT;
  }
}

/* Needs a claimed interface. Reading gathers packets until one of the two end rules holds; writing
   cuts the data into packets and sends them in a single message. */
EXPORT int libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                                int *transferred, unsigned int timeout) {
  /* The low four bits are the endpoint number and the top bit the direction: 0x81 is endpoint 1,
     inward. */
  int ep = endpoint & 0x0f;
  if (transferred) *transferred = 0;
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  if (!h->claimed) return LIBUSB_ERROR_IO;
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    /* One deadline for the whole transfer, not one per packet. */
    long long deadline = deadline_of(timeout);
    int got = 0;
    unsigned char pkt[USBMTP_MAXPACKET];
    for (;;) {
      int n = next_packet(h, ep, pkt, deadline);
      if (n < 0) {
        /* Packets that came before a timeout are already in data, so their count is reported along
           with the error. */
        if (transferred) *transferred = got;
        return n;
      }
      if (n > length - got) { /* the device sent more than asked for */
        memcpy(data + got, pkt, (size_t)(length - got));
        if (transferred) *transferred = length;
        return LIBUSB_ERROR_OVERFLOW;
      }
      memcpy(data + got, pkt, (size_t)n);
      got += n;
      /* A device sending 700 bytes gives packets of 512 and 188, and the short one ends the read.
         If the buffer fills exactly at a packet's end, an empty packet sent after it stays queued
         and ends the next read with 0 bytes. */
      if (n < USBMTP_MAXPACKET || got == length) break;
    }
    if (transferred) *transferred = got;
    dbg("bulk in ep%d: %d of %d\n", ep, got, length);
    return 0;
  }
  /* host to device: one packet per 512 bytes; an empty transfer is a zero-length packet */
  struct buf frames = {0};
  int off = 0;
  /* The body runs at least once, which gives length 0 its empty packet. 1100 bytes become 512, 512
     and 76. 1024 bytes become two full packets and no empty one; a host that wants that sends it
     as a transfer of its own. */
  do {
    uint16_t k = (uint16_t)((length - off) < USBMTP_MAXPACKET ? (length - off) : USBMTP_MAXPACKET);
    buf_add(&frames, &k, 2);
    buf_add(&frames, data + off, k);
    off += k;
  } while (off < length);
  int r = send_msg(h->fd, W_DATA, ep, frames.p, frames.len);
  free(frames.p);
  if (r < 0) {
    h->gone = 1;
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (transferred) *transferred = length;
  dbg("bulk out ep%d: %d\n", ep, length);
  return 0;
}

/* Interrupt endpoints carry packets the same way. */
EXPORT int libusb_interrupt_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data,
                                     int length, int *transferred, unsigned int timeout) {
  return libusb_bulk_transfer(h, endpoint, data, length, transferred, timeout);
}

/* Not used by libmtp, but programs that load it beside libmtp (SANE's
 * libsane, for one) need these names to resolve. */
EXPORT int libusb_get_configuration(libusb_device_handle *h, int *config) {
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return 0;
}

EXPORT int libusb_set_interface_alt_setting(libusb_device_handle *h, int iface, int alt) {
  /* Only the default setting 0 of the one interface exists, so there is nothing to switch. */
  if (iface != h->dev->alt.bInterfaceNumber || alt != 0) return LIBUSB_ERROR_NOT_FOUND;
  return h->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
}

/* Standard requests are answered here from the device record and need no claim. The others become
   a setup message, and the call pumps until the responder's reply has been filed. */
EXPORT int libusb_control_transfer(libusb_device_handle *h, uint8_t rtype, uint8_t req, uint16_t value,
                                   uint16_t index, unsigned char *data, uint16_t wlength, unsigned int timeout) {
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  libusb_device *d = h->dev;
  if ((rtype & 0x60) == LIBUSB_REQUEST_TYPE_STANDARD) {
    if (req == LIBUSB_REQUEST_GET_STATUS) {
      int n = wlength < 2 ? wlength : 2;
      memset(data, 0, (size_t)n);
      return n;
    }
    if (req == LIBUSB_REQUEST_GET_DESCRIPTOR) {
      /* The high byte is the descriptor type and the low byte its index: 0x0304 asks for string 4,
         the function's first. */
      int type = value >> 8, idx = value & 0xff;
      unsigned char tmp[256];
      int n = 0;
      if (type == LIBUSB_DT_DEVICE) {
        struct libusb_device_descriptor dd;
        libusb_get_device_descriptor(d, &dd);
        /* Multi-byte fields are little-endian, so bcdUSB 0x0200 appears as 0, 2. */
        unsigned char r[18] = {18, 1, 0, 2, 0, 0, 0, 64, (unsigned char)(d->vid & 0xff), (unsigned char)(d->vid >> 8),
                               (unsigned char)(d->pid & 0xff), (unsigned char)(d->pid >> 8), 0, 1, 1, 2, 3, 1};
        memcpy(tmp, r, 18);
        n = 18;
      } else if (type == LIBUSB_DT_CONFIG && idx == 0) {
        memcpy(tmp, d->raw_cfg, (size_t)d->raw_cfg_len);
        n = d->raw_cfg_len;
      } else if (type == LIBUSB_DT_STRING && idx == 0) {
        /* String 0 lists the languages the device offers; 0x0409 is US English. */
        unsigned char r[4] = {4, 3, 0x09, 0x04};
        memcpy(tmp, r, 4);
        n = 4;
      } else if (type == LIBUSB_DT_STRING && string_of(d, idx)) {
        const char *s = string_of(d, idx);
        size_t l = strlen(s);
        /* The descriptor's length must fit one byte: 126 characters give 2 + 252 = 254, while 127
           would give 256. It also keeps the result within tmp. */
        if (l > 126) l = 126;
        tmp[0] = (unsigned char)(2 + 2 * l);
        tmp[1] = 3;
        for (size_t i = 0; i < l; i++) {
          /* Strings travel as UTF-16, low byte first, so each byte gets a zero high byte: "AB"
             becomes 6, 3, 0x41, 0, 0x42, 0. */
          tmp[2 + 2 * i] = (unsigned char)s[i];
          tmp[3 + 2 * i] = 0;
        }
        n = (int)(2 + 2 * l);
      } else {
        return LIBUSB_ERROR_PIPE;
      }
      /* A short request gets the beginning only. Hosts use this to read the first 9 bytes of a
         configuration, learn its total length and then ask for all of it. */
      if (n > wlength) n = wlength;
      memcpy(data, tmp, (size_t)n);
      return n;
    }
    /* Other standard requests succeed without effect and return no data. */
    return 0;
  }
  /* class and vendor requests go to the responder */
  if (!h->claimed) return LIBUSB_ERROR_PIPE;
  unsigned char setup[8] = {rtype, req, (unsigned char)(value & 0xff), (unsigned char)(value >> 8),
                            (unsigned char)(index & 0xff), (unsigned char)(index >> 8),
                            (unsigned char)(wlength & 0xff), (unsigned char)(wlength >> 8)};
  struct buf m = {0};
  buf_add(&m, setup, 8);
  /* Data going to the device follows the eight setup bytes in the same message; for a read only
     the setup is sent and wlength in it states the most the host will take. */
  if (!(rtype & LIBUSB_ENDPOINT_IN)) buf_add(&m, data, wlength);
  int r = send_msg(h->fd, W_SETUP, 0, m.p, m.len);
  free(m.p);
  if (r < 0) return LIBUSB_ERROR_NO_DEVICE;
  /* Cleared before the wait, so a reply that pump filed earlier is not taken for this one. */
  h->ctrl_have = 0;
  /* Timeout 0 means five seconds here, unlike the bulk calls, where it means no limit. */
  long long deadline = now_ms() + (timeout ? timeout : 5000);
  while (!h->ctrl_have) {
    int p = pump(h, deadline);
    if (p < 0) return LIBUSB_ERROR_NO_DEVICE;
    if (p == 0 && now_ms() >= deadline) return LIBUSB_ERROR_TIMEOUT;
  }
  if (h->ctrl_flag == CTRL_STALL) return LIBUSB_ERROR_PIPE;
  if (!(rtype & LIBUSB_ENDPOINT_IN)) return wlength;
  /* The device may answer with less than was asked for; the return value says how much of data is
     valid. */
  int n = (int)h->ctrl.len < wlength ? (int)h->ctrl.len : wlength;
  memcpy(data, h->ctrl.p, (size_t)n);
  return n;
}

/* libusb's transfer ends in an open array, so room for the iso packets is added behind it. Zeroed
   memory leaves callback and flags unset until the caller fills them. */
EXPORT struct libusb_transfer *libusb_alloc_transfer(int iso_packets) {
  size_t n = sizeof(struct libusb_transfer) + (size_t)iso_packets * sizeof(struct libusb_iso_packet_descriptor);
  return calloc(1, n);
}

EXPORT void libusb_free_transfer(struct libusb_transfer *t) {
  if (!t) return;
  /* The flag hands the buffer to the library, so it must have come from malloc. */
  if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER) free(t->buffer);
  free(t);
}

/* Only notes the transfer; its packet is read later in libusb_handle_events_timeout_completed.
   Other transfer types, or a second one while the first is pending, are refused. */
EXPORT int libusb_submit_transfer(struct libusb_transfer *t) {
  libusb_device_handle *h = t->dev_handle;
  if (h->gone) return LIBUSB_ERROR_NO_DEVICE;
  if (t->type != LIBUSB_TRANSFER_TYPE_INTERRUPT || h->intr) return LIBUSB_ERROR_NOT_SUPPORTED;
  h->intr = t;
  /* An event loop asleep because nothing was pending must look again, now that there is something
     to read. */
  wake_idle();
  return 0;
}

/* The callback runs right here in the caller's thread, before the function returns. A transfer
   that is no longer pending gives LIBUSB_ERROR_NOT_FOUND and no callback. */
EXPORT int libusb_cancel_transfer(struct libusb_transfer *t) {
  libusb_device_handle *h = t->dev_handle;
  if (h->intr != t) return LIBUSB_ERROR_NOT_FOUND;
  /* Cleared before the callback, so the callback finds the slot free and may submit again. */
  h->intr = NULL;
  t->status = LIBUSB_TRANSFER_CANCELLED;
  t->actual_length = 0;
  if (t->callback) t->callback(t);
  if (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
  return 0;
}

/* Ends a transfer from event handling. The slot is emptied first, because callbacks commonly
   submit the same transfer again and libusb_submit_transfer refuses while the slot is taken. */
static void finish(struct libusb_transfer *t, enum libusb_transfer_status st, int len) {
  t->dev_handle->intr = NULL;
  t->status = st;
  t->actual_length = len;
  if (t->callback) t->callback(t);
  if (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
}

/* ---------- hotplug ---------- */

/* A device comes when its .dev file is renamed into the bus folder and goes
 * when the file is removed; a watcher thread sees that through inotify and
 * queues the event for every matching callback, delivered from its
 * context's event handling as real libusb does. USBMTP_NO_HOTPLUG=1 plays a
 * libusb (or system) without hotplug support. */
struct hp_event {
  struct hp_event *next;
  libusb_device *dev;
  libusb_hotplug_event event;
};

/* Each callback has its own queue, so a slow context does not hold back the events of another.
   handle is the number the program knows it by. */
struct hp_callback {
  struct hp_callback *next;
  libusb_context *ctx;
  int events, vendor, product, handle;
  libusb_hotplug_callback_fn fn;
  void *user;
  struct hp_event *queue;
};

/* The devices on the bus as the watcher knows them, by file name. */
struct hp_present {
  struct hp_present *next;
  char name[64];
  libusb_device *dev;
};

/* Guards the callbacks, their queues and the device list. It is not held while a program's
   callback runs, since that may register or deregister and would lock it again. */
static pthread_mutex_t hp_lock = PTHREAD_MUTEX_INITIALIZER;
static struct hp_callback *hp_callbacks;
static struct hp_present *hp_devices;
/* -1 until watching has started, which hp_start_watch uses to start it only once. */
static int hp_watch_fd = -1;

/* Unset, empty and "0" all leave hotplug on. */
static int hotplug_off(void) {
  const char *off = getenv("USBMTP_NO_HOTPLUG");
  return off && *off && strcmp(off, "0") != 0;
}

static int is_dev_name(const char *name) {
  size_t l = strlen(name);
  return l > 4 && l < 64 && !strcmp(name + l - 4, ".dev");
}

/* Queues an event for every callback that asked for it (hp_lock held). */
static void hp_queue(libusb_device *d, libusb_hotplug_event event) {
  dbg("hotplug %04x:%04x event %d\n", d->vid, d->pid, (int)event);
  for (struct hp_callback *c = hp_callbacks; c; c = c->next) {
    /* events is a bit mask, so one callback can ask for arrivals, departures or both. */
    if (!(c->events & event)) continue;
    if (c->vendor != LIBUSB_HOTPLUG_MATCH_ANY && c->vendor != d->vid) continue;
    if (c->product != LIBUSB_HOTPLUG_MATCH_ANY && c->product != d->pid) continue;
    struct hp_event *e = calloc(1, sizeof *e);
    /* Every queued event takes its own reference, which hp_deliver or deregistering drops. */
    e->dev = libusb_ref_device(d);
    e->event = event;
    /* Added at the end so that an arrival is delivered before the departure that followed it. */
    struct hp_event **tail = &c->queue;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
  }
}

/* Takes a device's entry off the list; its device, or NULL (hp_lock held). */
static libusb_device *hp_forget(const char *name) {
  /* The pointer to the link lets the first entry be removed like the others. The list's reference
     passes to the caller, who must drop it after use. */
  for (struct hp_present **p = &hp_devices; *p; p = &(*p)->next)
    if (!strcmp((*p)->name, name)) {
      struct hp_present *gone = *p;
      libusb_device *d = gone->dev;
      *p = gone->next;
      free(gone);
      return d;
    }
  return NULL;
}

static void hp_arrived(const char *bus, const char *name, int announce) {
  /* Loaded before the lock is taken, because it can wait seconds for the responder and would block
     registering and delivery meanwhile. */
  libusb_device *d = load_device(bus, name);
  if (!d) return;
  pthread_mutex_lock(&hp_lock);
  /* The same name can arrive again, for example when the file is rewritten. The new device then
     replaces the old entry, and no departure is announced for the old one. */
  libusb_device *old = hp_forget(name);
  struct hp_present *p = calloc(1, sizeof *p);
  snprintf(p->name, sizeof p->name, "%s", name);
  p->dev = d;
  p->next = hp_devices;
  hp_devices = p;
  /* announce is 0 for devices found when the watcher starts; they are only remembered, so that
     their departure can be reported. */
  if (announce) hp_queue(d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  pthread_mutex_unlock(&hp_lock);
  if (old) libusb_unref_device(old);
  wake_idle();
}

/* Reports the device object remembered at arrival, since the file can no longer be read. A name
   that is not on the list queues nothing. */
static void hp_left(const char *name) {
  pthread_mutex_lock(&hp_lock);
  libusb_device *d = hp_forget(name);
  if (d) hp_queue(d, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  pthread_mutex_unlock(&hp_lock);
  /* Dropped after queueing: the events hold their own references by now, so the device lives until
     they are delivered. */
  if (d) libusb_unref_device(d);
  wake_idle();
}

static void *hp_watch(void *arg) {
  char *bus = arg;
  /* what is there already, known for its departure */
  DIR *dir = opendir(bus);
  struct dirent *e;
  /* The watch was set up before this thread began, so a file that comes during this scan also
     waits as an event and is not missed. */
  while (dir && (e = readdir(dir)))
    if (is_dev_name(e->d_name)) hp_arrived(bus, e->d_name, 0);
  if (dir) closedir(dir);
  /* The records are read through a struct pointer below, so the buffer needs that struct's
     alignment. */
  char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  for (;;) {
    ssize_t n = read(hp_watch_fd, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char *p = events; p < events + n;) {
      struct inotify_event *ev = (struct inotify_event *)p;
      /* Events about the folder itself carry no name and have len 0. */
      if (ev->len && is_dev_name(ev->name)) {
        if (ev->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) hp_arrived(bus, ev->name, 1);
        if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) hp_left(ev->name);
      }
      /* Records vary in size, the name with its padding following the fixed part, and one read can
         return several. */
      p += sizeof *ev + ev->len;
    }
  }
  free(bus);
  return NULL;
}

/* The watcher starts with the first callback and lasts as long as the process. */
static void hp_start_watch(void) {
  const char *bus = getenv("USBMTP_BUS");
  /* Called with hp_lock held, so two registrations cannot both start a watcher. Without a bus
     folder nothing starts, and the next registration tries again. */
  if (hp_watch_fd >= 0 || !bus) return;
  hp_watch_fd = inotify_init1(IN_CLOEXEC);
  if (hp_watch_fd < 0) return;
  /* Placed before the thread starts, so that changes are collected while it scans the folder. */
  if (inotify_add_watch(hp_watch_fd, bus, IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE) < 0) {
    close(hp_watch_fd);
    hp_watch_fd = -1;
    return;
  }
  pthread_t thread;
  /* The thread gets its own copy of the path, which it frees; the environment string could change
     under it. Detached because nobody joins it. */
  if (pthread_create(&thread, NULL, hp_watch, strdup(bus)) == 0) pthread_detach(thread);
}

/* A NULL context and default_ctx count as the same one, since callbacks are handed default_ctx
   where the program passed NULL. */
static int same_ctx(libusb_context *a, libusb_context *b) {
  return (a ? a : &default_ctx) == (b ? b : &default_ctx);
}

/* Calls back for what was queued for this context; false when nothing was. */
static int hp_deliver(libusb_context *ctx) {
  int any = 0;
  for (;;) {
    /* Takes one event at a time: what the call needs is copied under the lock, which is then
       released. The search starts from the front each round, because the callback just run may
       have changed the list or freed its own entry. */
    pthread_mutex_lock(&hp_lock);
    struct hp_callback *c = hp_callbacks;
    while (c && !(same_ctx(c->ctx, ctx) && c->queue)) c = c->next;
    struct hp_event *e = c ? c->queue : NULL;
    libusb_hotplug_callback_fn fn = c ? c->fn : NULL;
    void *user = c ? c->user : NULL;
    int handle = c ? c->handle : 0;
    if (e) c->queue = e->next;
    pthread_mutex_unlock(&hp_lock);
    if (!e) return any;
    dbg("hotplug %04x:%04x event %d delivered\n", e->dev->vid, e->dev->pid, (int)e->event);
    any = 1;
    /* A nonzero return asks for removal, as in libusb. It goes by handle, not by pointer, so a
       callback that already deregistered itself does no harm here. */
    if (fn(ctx ? ctx : &default_ctx, e->dev, e->event, user)) libusb_hotplug_deregister_callback(ctx, handle);
    libusb_unref_device(e->dev);
    free(e);
  }
}

EXPORT int libusb_has_capability(uint32_t capability) {
  if (capability == LIBUSB_CAP_HAS_HOTPLUG) return !hotplug_off();
  return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

EXPORT int libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags, int vendor_id,
                                            int product_id, int dev_class, libusb_hotplug_callback_fn cb,
                                            void *user_data, libusb_hotplug_callback_handle *handle) {
  (void)flags, (void)dev_class; /* no enumeration on registering: no caller of ours asks for it */
  /* Matches what libusb_has_capability reports, for programs that register without asking first. */
  if (hotplug_off()) return LIBUSB_ERROR_NOT_SUPPORTED;
  static int next_handle = 1;
  struct hp_callback *c = calloc(1, sizeof *c);
  c->ctx = ctx;
  c->events = events;
  c->vendor = vendor_id;
  c->product = product_id;
  c->fn = cb;
  c->user = user_data;
  pthread_mutex_lock(&hp_lock);
  /* Numbered under the lock, so two threads registering together get different handles. */
  c->handle = next_handle++;
  c->next = hp_callbacks;
  hp_callbacks = c;
  hp_start_watch();
  pthread_mutex_unlock(&hp_lock);
  if (handle) *handle = c->handle;
  return 0;
}

/* Real libusb wakes the event handler here; programs join their event
 * thread right after. */
EXPORT void libusb_hotplug_deregister_callback(libusb_context *ctx, libusb_hotplug_callback_handle handle) {
  (void)ctx;
  struct hp_callback *gone = NULL;
  pthread_mutex_lock(&hp_lock);
  for (struct hp_callback **p = &hp_callbacks; *p; p = &(*p)->next)
    if ((*p)->handle == handle) {
      gone = *p;
      *p = gone->next;
      break;
    }
  pthread_mutex_unlock(&hp_lock);
  /* Once unlinked, the entry can be reached by neither hp_queue nor hp_deliver, so its undelivered
     events are dropped without the lock. An unknown handle leaves gone NULL and only the wake-up
     happens. */
  while (gone && gone->queue) {
    struct hp_event *e = gone->queue;
    gone->queue = e->next;
    libusb_unref_device(e->dev);
    free(e);
  }
  free(gone);
  wake_idle();
}

/* A handle belongs to the context its device was listed by. */
static int handle_of(libusb_device_handle *h, libusb_context *ctx) {
  /* A missing context on either side matches; otherwise a loop serves only handles of its own
     context. */
  return !h->dev->ctx || !ctx || h->dev->ctx == ctx;
}

/* Delivers hotplug events first and returns if there were some. Otherwise it sleeps when no
   transfer is pending, or reads for a pending one and finishes at most that one. It returns 0 in
   each case; results reach the program through callbacks. */
EXPORT int libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed) {
  /* taken before the delivery, so that an event queued after it ends the wait */
  pthread_mutex_lock(&idle_lock);
  unsigned long seen = idle_seq;
  pthread_mutex_unlock(&idle_lock);
  if (hp_deliver(ctx)) return 0;
  /* A timeout of 1 s and 500000 us gives 1500 ms; without one the wait is limited to 60 s. */
  long long deadline = now_ms() + (tv ? tv->tv_sec * 1000LL + tv->tv_usec / 1000 : 60000);
  /* With a zero timeout read_msg would see no time left and return before looking at the socket.
     One millisecond more lets it poll once. */
  if (deadline == now_ms()) deadline++;
  int pending = 0;
  for (libusb_device_handle *h = open_handles; h; h = h->next) pending |= handle_of(h, ctx) && h->intr != NULL;
  if (!pending) {
    pthread_mutex_lock(&idle_lock);
    struct timespec until;
    /* The deadline is on the monotonic clock but the condition waits on the real-time one, so the
       time left is carried over and not the deadline itself. */
    clock_gettime(CLOCK_REALTIME, &until);
    long long left = deadline - now_ms();
    if (left < 0) left = 0;
    until.tv_sec += left / 1000;
    until.tv_nsec += (left % 1000) * 1000000L;
    /* Nanoseconds must stay below one second: 0.7 s plus 500 ms is carried into one more second
       and 0.2 s. */
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    /* Condition waits can end without cause, so the count decides. The completed flag ends the
       wait too, when a callback in another thread has set it. */
    while (seen == idle_seq && !(completed && *completed))
      if (pthread_cond_timedwait(&idle_cond, &idle_lock, &until) == ETIMEDOUT) break;
    pthread_mutex_unlock(&idle_lock);
    /* The wake-up may have been for a hotplug event, which is delivered now and not on the next
       call. */
    hp_deliver(ctx);
    return 0;
  }
  for (libusb_device_handle *h = open_handles; h; h = h->next) {
    if (!handle_of(h, ctx)) continue;
    struct libusb_transfer *t = h->intr;
    if (!t || (completed && *completed)) continue;
    unsigned char pkt[USBMTP_MAXPACKET];
    int n = next_packet(h, t->endpoint & 0x0f, pkt, deadline);
    /* The transfer stays pending and the next call goes on waiting for it. */
    if (n == LIBUSB_ERROR_TIMEOUT) return 0;
    if (n < 0) {
      /* The program learns of an unplugged device from the transfer's status, while this call
         itself still returns 0. */
      finish(t, LIBUSB_TRANSFER_NO_DEVICE, 0);
      return 0;
    }
    if (n > t->length) {
      /* Only what fits is copied; the rest of the packet is dropped, as next_packet has already
         taken it off the queue. */
      memcpy(t->buffer, pkt, (size_t)t->length);
      finish(t, LIBUSB_TRANSFER_OVERFLOW, t->length);
    } else {
      memcpy(t->buffer, pkt, (size_t)n);
      finish(t, LIBUSB_TRANSFER_COMPLETED, n);
    }
    /* Returns after one transfer, because its callback may have closed handles and the list can no
       longer be followed from h. */
    return 0;
  }
  return 0;
}

EXPORT int libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, NULL);
}

EXPORT void libusb_interrupt_event_handler(libusb_context *ctx) {
  (void)ctx;
  /* Changes the count, which ends a sleep on idle_cond even though no event came. */
  wake_idle();
}

/* ---------- what GUsb (simple-scan) and SANE need beyond libmtp ---------- */

/* Every emulated device hangs off the root hub. */
EXPORT libusb_device *libusb_get_parent(libusb_device *d) {
  (void)d;
  return NULL;
}

/* The address serves as port number, so devices with different addresses also differ in their
   ports. */
EXPORT uint8_t libusb_get_port_number(libusb_device *d) { return d->addr; }

/* The path has one step, as there is no hub in between; a buffer without room for it gives
   LIBUSB_ERROR_OVERFLOW. */
EXPORT int libusb_get_port_numbers(libusb_device *d, uint8_t *ports, int len) {
  if (len < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = d->addr;
  return 1;
}

EXPORT int libusb_attach_kernel_driver(libusb_device_handle *h, int iface) {
  (void)iface;
  return h->gone ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND; /* no kernel driver here */
}

/* Codes without a case of their own come out as LIBUSB_ERROR_OTHER. The strings are constants and
   must not be freed. */
EXPORT const char *libusb_error_name(int code) {
  switch (code) {
  case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
  case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
  case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
  case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
  case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
  case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
  case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
  case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
  case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
  case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
  case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
  case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
  case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
  default: return "LIBUSB_ERROR_OTHER";
  }
}

/* The readable counterpart of libusb_error_name; a code added to one needs its case in the other
   too. */
EXPORT const char *libusb_strerror(int code) {
  switch (code) {
  case LIBUSB_SUCCESS: return "Success";
  case LIBUSB_ERROR_IO: return "Input/Output Error";
  case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
  case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
  case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
  case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
  case LIBUSB_ERROR_BUSY: return "Resource busy";
  case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
  case LIBUSB_ERROR_OVERFLOW: return "Overflow";
  case LIBUSB_ERROR_PIPE: return "Pipe error";
  case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
  case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
  case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
  default: return "Other error";
  }
}
