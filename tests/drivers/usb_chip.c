/* The device side of a USB serial adapter, for the driver tests' guest: plays a Prolific
 * PL2303, a WCH CH340 or a Silicon Labs CP2102 through FunctionFS (the vendor requests
 * their Linux drivers send, answered as the chip would), a CDC-ACM modem (the class
 * requests, in one interface with its three endpoints and no class descriptors, which
 * FunctionFS does not take: cdc_acm then takes the interface as a collapsed one), or
 * relays a gadget's tty (the kernel's g_serial) in place of the chip's endpoints.
 *
 *   usb-chip pl2303|ch341|cp210x|modem FFS-DIR CONTROL-FIFO LOG
 *   usb-chip tty GADGET-TTY CONTROL-FIFO LOG
 *
 * The bytes the host sends (bulk OUT) go to the far end's pty once it is wired, and what
 * the far end sends goes back (bulk IN). Commands, one a line, on the control FIFO:
 *   wire PTY         open the far end's pty (as a user switches the recorder on)
 *   unwire           close it (ends the far end's session)
 *   lines CTS DSR... the modem-status lines the chip reports from now on (none: all low)
 *   report           write a state line now
 *   unplug-after N SOFT-CONNECT
 *                    once N more bytes came from the host (0: never), hold the far end's answers back
 *                    (the host waits for the one in flight) and, 0.3 s later, take the
 *                    device off the bus (writes "disconnect" to the controller's
 *                    soft_connect), as a cable pulled out mid-upload
 * The log gets a line for every change of what the driver programmed into the chip,
 * with the byte counts at that moment:
 *   state T out=N in=N baud=R frame=8N1 dtr=0 rts=0 xon=0 xoff=0 rtscts=0
 * where T is the guest's uptime, out the bytes that came from the host and in those that
 * went to it; and "req" lines with every control request (type, request, value, index,
 * length). Bulk OUT is read one packet at a time (a longer read would complete only on
 * a short packet, which the host drivers do not send), and bulk IN is written below a
 * whole packet at once, so that every write ends in a short packet. */

#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum chip { PL2303, CH341, CP210X, MODEM, TTY };

static enum chip kind;
static int ep0 = -1, ep_in = -1, ep_out = -1, ep_interrupt = -1;
static int gadget_tty = -1;
static FILE* logfile;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

/* What the driver programmed, and what went through. */
static struct {
  uint32_t baud;
  int bits, parity, stop; /* parity 0 N, 1 O, 2 E, 3 M, 4 S; stop 0 one, 1 one and a half, 2 two */
  int dtr, rts, xon, xoff, rtscts;
  unsigned long out, in;
} st = {0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static char last_state[256];
static int modem; /* TIOCM-like: 1 CTS, 2 DSR, 4 RI, 8 DCD */

/* The far end's pty, owned by the relay thread; -1 while unwired. */
static int pty = -1;
static char wire_path[512];
static int wire_generation, pty_generation;
/* The unplug: after how many bytes from the host, the controller's soft_connect, and
 * whether the far end's answers are held back now. */
static unsigned long unplug_after;
static char unplug_path[512];
static int holding;

/* chip registers: CH341's register file, CP210x's flow block and special characters */
static uint8_t ch341_reg[256];
static uint8_t cp_flow[16], cp_chars[6];
static uint16_t cp_line_ctl = 0x0800;
static uint8_t pl_line[7];

static double uptime(void) {
  struct timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(logfile, "%.3f ", uptime());
  vfprintf(logfile, format, args);
  fputc('\n', logfile);
  fflush(logfile);
  va_end(args);
}

/* A state line when anything of it changed (or when forced); the lock is held. */
static void state_line(int force) {
  static const char parity[] = "NOEMS";
  static const char* const stop[] = {"1", "1.5", "2"};
  char now[256];
  snprintf(now, sizeof now, "baud=%u frame=%d%c%s dtr=%d rts=%d xon=%d xoff=%d rtscts=%d", st.baud, st.bits,
           st.parity >= 0 && st.parity < 5 ? parity[st.parity] : '?', st.stop >= 0 && st.stop < 3 ? stop[st.stop] : "?",
           st.dtr, st.rts, st.xon, st.xoff, st.rtscts);
  if (!force && strcmp(now, last_state) == 0) return;
  strcpy(last_state, now);
  say("state out=%lu in=%lu %s", st.out, st.in, now);
}

static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static void put_le32(uint8_t* p, uint32_t v) {
  p[0] = v;
  p[1] = v >> 8;
  p[2] = v >> 16;
  p[3] = v >> 24;
}

/* ---- CH341: the rate from prescaler and divisor, the frame from the LCR. */

static void ch341_update(void) {
  const uint8_t pre = ch341_reg[0x12], div = ch341_reg[0x13], lcr = ch341_reg[0x18];
  const unsigned ps = pre & 3, fact = (pre >> 2) & 1, d = 256 - div;
  if (d > 0 && d < 256) st.baud = (uint32_t)(48000000.0 / (1u << (12 - 3 * ps - fact)) / d + 0.5);
  st.bits = 5 + (lcr & 3);
  st.parity = !(lcr & 0x08) ? 0 : (lcr & 0x20) ? ((lcr & 0x10) ? 4 : 3) : ((lcr & 0x10) ? 2 : 1);
  st.stop = (lcr & 0x04) ? 2 : 0;
  st.rtscts = ch341_reg[0x27] != 0;
}

/* ---- CP210x: DTR and RTS come from SET_MHS or from the flow block. */

static void cp210x_flow_update(void) {
  const uint32_t handshake = le32(cp_flow), replace = le32(cp_flow + 4);
  st.dtr = (handshake & 3) != 0;
  st.rtscts = (handshake & 0x08) != 0;
  st.rts = ((replace >> 6) & 3) != 0;
  st.xon = (replace & 1) != 0;  /* auto transmit: output stops on XOFF */
  st.xoff = (replace & 2) != 0; /* auto receive: sends XOFF when full */
}

/* Answers an IN request into buf (up to length bytes); returns its length, or -1 to stall. */
static int answer_in(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* buf, int length) {
  (void)index;
  memset(buf, 0, length);
  switch (kind) {
    case PL2303:
    case MODEM:
      if (type == 0xa1 && request == 0x21) { /* GET_LINE_REQUEST, GET_LINE_CODING */
        memcpy(buf, pl_line, 7);
        return length < 7 ? length : 7;
      }
      if (type == 0xc0 && request == 0x01) return length; /* vendor read */
      return length;
    case CH341:
      if (request == 0x5f) { /* version */
        buf[0] = 0x31;
        return length;
      }
      if (request == 0x95) { /* read registers */
        const uint8_t r1 = value & 0xff, r2 = value >> 8;
        if (r1 == 0x06 || r2 == 0x07) {
          /* the modem status, inverted as the chip has it */
          buf[0] = ~modem & 0xff;
          buf[1] = 0xff;
        } else {
          buf[0] = ch341_reg[r1];
          if (length > 1) buf[1] = ch341_reg[r2];
        }
        return length;
      }
      return length;
    case CP210X:
      switch (request) {
        case 0xff:                            /* vendor specific */
          if (value == 0x370b) buf[0] = 0x02; /* CP2102 */
          return length;
        case 0x08: /* GET_MDMSTS */
          buf[0] = st.dtr | st.rts << 1 | ((modem & 1) ? 0x10 : 0) | ((modem & 2) ? 0x20 : 0) |
                   ((modem & 4) ? 0x40 : 0) | ((modem & 8) ? 0x80 : 0);
          return length;
        case 0x04: /* GET_LINE_CTL */
          buf[0] = cp_line_ctl & 0xff;
          if (length > 1) buf[1] = cp_line_ctl >> 8;
          return length;
        case 0x1d: /* GET_BAUDRATE */
          if (length >= 4) put_le32(buf, st.baud);
          return length;
        case 0x14: /* GET_FLOW */
          memcpy(buf, cp_flow, length < 16 ? length : 16);
          return length;
        case 0x0e: /* GET_CHARS */
          memcpy(buf, cp_chars, length < 6 ? length : 6);
          return length;
        default:
          return length;
      }
    case TTY:
      break;
  }
  return -1;
}

/* Takes an OUT request with its data. */
static void take_out(uint8_t type, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data, int length) {
  switch (kind) {
    case PL2303:
    case MODEM:
      if (type == 0x21 && request == 0x20 && length >= 7) { /* SET_LINE_REQUEST, SET_LINE_CODING */
        memcpy(pl_line, data, 7);
        st.baud = le32(data);
        st.stop = data[4];
        st.parity = data[5];
        st.bits = data[6];
      } else if (type == 0x21 && request == 0x22) { /* SET_CONTROL_REQUEST, SET_CONTROL_LINE_STATE */
        st.dtr = value & 1;
        st.rts = (value >> 1) & 1;
      } else if (type == 0x40 && request == 0x01 && value == 0) { /* vendor write 0: flow control */
        st.xon = st.xoff = index == 0xc0;
        st.rtscts = index == 0x61 || index == 0x41;
      }
      break;
    case CH341:
      if (request == 0x9a) { /* write registers */
        ch341_reg[value & 0xff] = index & 0xff;
        ch341_reg[value >> 8] = index >> 8;
        ch341_update();
      } else if (request == 0xa4) { /* modem control, inverted */
        st.dtr = !(value & 0x20);
        st.rts = !(value & 0x40);
      }
      break;
    case CP210X:
      switch (request) {
        case 0x03: /* SET_LINE_CTL */
          cp_line_ctl = value;
          st.bits = (value >> 8) & 0x0f;
          st.parity = (value >> 4) & 0x0f;
          st.stop = value & 0x0f;
          break;
        case 0x1e: /* SET_BAUDRATE */
          if (length >= 4) st.baud = le32(data);
          break;
        case 0x07: /* SET_MHS */
          if (value & 0x100) st.dtr = value & 1;
          if (value & 0x200) st.rts = (value >> 1) & 1;
          break;
        case 0x13: /* SET_FLOW */
          if (length >= 16) {
            memcpy(cp_flow, data, 16);
            cp210x_flow_update();
          }
          break;
        case 0x19: /* SET_CHARS */
          if (length >= 6) memcpy(cp_chars, data, 6);
          break;
      }
      break;
    case TTY:
      break;
  }
}

static void handle_setup(const struct usb_ctrlrequest* setup) {
  const uint8_t type = setup->bRequestType, request = setup->bRequest;
  const uint16_t value = le16toh(setup->wValue), index = le16toh(setup->wIndex), length = le16toh(setup->wLength);
  uint8_t buf[4096];
  const int room = length < sizeof buf ? length : (int)sizeof buf;
  if (type & USB_DIR_IN) {
    pthread_mutex_lock(&lock);
    const int n = answer_in(type, request, value, index, buf, room);
    say("req %02x %02x %04x %04x %u -> %d", type, request, value, index, length, n);
    pthread_mutex_unlock(&lock);
    if (n < 0) {
      if (read(ep0, buf, 0) < 0) {
      } /* the wrong direction stalls */
    } else if (write(ep0, buf, n) < 0) {
      say("ep0 answer: %s", strerror(errno));
    }
    return;
  }
  int got = 0;
  if (room > 0) {
    got = read(ep0, buf, room);
    if (got < 0) {
      say("ep0 data: %s", strerror(errno));
      return;
    }
  } else if (read(ep0, buf, 0) < 0) {
    say("ep0 status: %s", strerror(errno));
  }
  pthread_mutex_lock(&lock);
  char hex[3 * 32 + 1] = "";
  for (int i = 0; i < got && i < 32; i++) sprintf(hex + 3 * i, " %02x", buf[i]);
  say("req %02x %02x %04x %04x %u%s", type, request, value, index, length, hex);
  take_out(type, request, value, index, buf, got);
  state_line(0);
  pthread_mutex_unlock(&lock);
}

static void* control_endpoint(void* unused) {
  (void)unused;
  for (;;) {
    struct usb_functionfs_event events[4];
    const ssize_t n = read(ep0, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      say("ep0: %s", strerror(errno));
      usleep(100000);
      continue;
    }
    for (ssize_t i = 0; i < n / (ssize_t)sizeof events[0]; i++) {
      switch (events[i].type) {
        case FUNCTIONFS_SETUP:
          handle_setup(&events[i].u.setup);
          break;
        case FUNCTIONFS_ENABLE:
          say("enabled");
          break;
        case FUNCTIONFS_DISABLE:
          say("disabled");
          break;
        case FUNCTIONFS_BIND:
          say("bound");
          break;
        case FUNCTIONFS_UNBIND:
          say("unbound");
          break;
        default:
          break;
      }
    }
  }
  return NULL;
}

/* Bytes from the host: to the far end, when wired. */
static void* unplug(void* unused) {
  (void)unused;
  usleep(300000);
  /* the time the device leaves, taken before: the host may be done with it before the
   * write returns */
  const double at = uptime();
  FILE* soft = fopen(unplug_path, "w");
  const int ok = soft && fputs("disconnect", soft) >= 0 && fclose(soft) == 0;
  pthread_mutex_lock(&lock);
  say("unplugged at %.3f after out=%lu: %s", at, st.out, ok ? "ok" : strerror(errno));
  pthread_mutex_unlock(&lock);
  return NULL;
}

static void* from_host(void* unused) {
  (void)unused;
  uint8_t buf[512];
  for (;;) {
    const ssize_t n = kind == TTY ? read(gadget_tty, buf, sizeof buf) : read(ep_out, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      usleep(20000); /* not enabled (yet, or any more): try again */
      continue;
    }
    pthread_mutex_lock(&lock);
    st.out += n;
    if (unplug_after && !holding && st.out >= unplug_after) {
      holding = 1;
      pthread_t thread;
      pthread_create(&thread, NULL, unplug, NULL);
    }
    if (pty >= 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(pty, buf + done, n - done);
        if (w <= 0) break;
        done += w;
      }
    }
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

static void to_host(const uint8_t* buf, ssize_t n) {
  /* never a whole packet at once, so every write ends in a short packet */
  const ssize_t most = 63;
  for (ssize_t done = 0; done < n;) {
    const ssize_t part = n - done < most ? n - done : most;
    const ssize_t w = kind == TTY ? write(gadget_tty, buf + done, part) : write(ep_in, buf + done, part);
    if (w < 0) {
      if (errno == EINTR) continue;
      return; /* unplugged or not enabled: what the far end sent is lost, as on a real line */
    }
    done += w;
    pthread_mutex_lock(&lock);
    st.in += w;
    pthread_mutex_unlock(&lock);
  }
}

/* The far end's pty: opened and closed as told, read here and sent to the host. */
static void* relay(void* unused) {
  (void)unused;
  uint8_t buf[256];
  for (;;) {
    pthread_mutex_lock(&lock);
    if (pty_generation != wire_generation) {
      if (pty >= 0) close(pty);
      pty = -1;
      if (wire_path[0]) {
        pty = open(wire_path, O_RDWR | O_NOCTTY);
        if (pty >= 0) {
          struct termios t;
          tcgetattr(pty, &t);
          cfmakeraw(&t);
          tcsetattr(pty, TCSANOW, &t);
        }
        say("wired %s: %s", wire_path, pty >= 0 ? "ok" : strerror(errno));
      } else {
        say("unwired");
      }
      pty_generation = wire_generation;
    }
    const int fd = pty;
    pthread_mutex_unlock(&lock);
    if (fd < 0) {
      usleep(5000);
      continue;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) {
      usleep(5000);
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    pthread_mutex_lock(&lock);
    const int held = holding;
    pthread_mutex_unlock(&lock);
    if (n > 0 && !held) to_host(buf, n);
  }
  return NULL;
}

/* ---- FunctionFS: the interface with bulk IN, bulk OUT and an interrupt IN. */

struct endpoints {
  struct usb_interface_descriptor intf;
  struct usb_endpoint_descriptor_no_audio bulk_in, bulk_out, interrupt_in;
} __attribute__((packed));

static struct endpoints endpoints_for(int bulk_size) {
  const int modem = kind == MODEM;
  struct endpoints e = {
      .intf = {sizeof e.intf, USB_DT_INTERFACE, 0, 0, 3, modem ? USB_CLASS_COMM : USB_CLASS_VENDOR_SPEC, modem ? 2 : 0,
               modem ? 1 : 0, 1},
      .bulk_in = {sizeof e.bulk_in, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, htole16(bulk_size), 0},
      .bulk_out = {sizeof e.bulk_out, USB_DT_ENDPOINT, 2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, htole16(bulk_size), 0},
      .interrupt_in = {sizeof e.interrupt_in, USB_DT_ENDPOINT, 3 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, htole16(16), 4},
  };
  return e;
}

/* One speed's descriptors into out: the interface, for the modem an interface
 * association (cdc_acm wants some extra descriptor after the interface, and FunctionFS
 * takes no CDC one and a HID one only in a HID interface), then the endpoints. Returns
 * the bytes written; *count gets the descriptors. */
static size_t speed_descriptors(uint8_t* out, int bulk_size, uint32_t* count) {
  const struct endpoints e = endpoints_for(bulk_size);
  size_t at = 0;
  memcpy(out + at, &e.intf, sizeof e.intf);
  at += sizeof e.intf;
  *count = 4;
  if (kind == MODEM) {
    const struct usb_interface_assoc_descriptor association = {
        sizeof association, USB_DT_INTERFACE_ASSOCIATION, 0, 1, USB_CLASS_COMM, 2, 1, 0};
    memcpy(out + at, &association, sizeof association);
    at += sizeof association;
    *count = 5;
  }
  memcpy(out + at, &e.bulk_in, 3 * sizeof e.bulk_in);
  return at + 3 * sizeof e.bulk_in;
}

static int start_functionfs(const char* folder) {
  uint8_t descriptors[256];
  struct usb_functionfs_descs_head_v2 head = {
      htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2), 0,
      htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP)};
  uint32_t fs_count, hs_count;
  size_t at = sizeof head + 2 * sizeof(uint32_t);
  at += speed_descriptors(descriptors + at, 64, &fs_count);
  at += speed_descriptors(descriptors + at, 512, &hs_count);
  head.length = htole32(at);
  fs_count = htole32(fs_count);
  hs_count = htole32(hs_count);
  memcpy(descriptors, &head, sizeof head);
  memcpy(descriptors + sizeof head, &fs_count, sizeof fs_count);
  memcpy(descriptors + sizeof head + sizeof fs_count, &hs_count, sizeof hs_count);
  const struct {
    struct usb_functionfs_strings_head head;
    uint16_t language;
    char text[7];
  } __attribute__((packed)) strings = {
      {htole32(FUNCTIONFS_STRINGS_MAGIC), htole32(sizeof strings), htole32(1), htole32(1)}, htole16(0x0409), "serial"};
  char path[512];
  snprintf(path, sizeof path, "%s/ep0", folder);
  ep0 = open(path, O_RDWR);
  if (ep0 < 0) return perror(path), -1;
  if (write(ep0, descriptors, at) < 0) return perror("descriptors"), -1;
  if (write(ep0, &strings, sizeof strings) < 0) return perror("strings"), -1;
  snprintf(path, sizeof path, "%s/ep1", folder);
  ep_in = open(path, O_RDWR);
  snprintf(path, sizeof path, "%s/ep2", folder);
  ep_out = open(path, O_RDWR);
  snprintf(path, sizeof path, "%s/ep3", folder);
  ep_interrupt = open(path, O_RDWR);
  if (ep_in < 0 || ep_out < 0 || ep_interrupt < 0) return perror("endpoints"), -1;
  return 0;
}

/* The modem status on the interrupt endpoint, where the chip tells of it there (PL2303:
 * the UART state in byte 8 of 10; CH341: the inverted status in byte 2 of 4); CP210x is
 * asked for it (GET_MDMSTS). A thread of its own: the write waits for the host's poll. */
static void* tell_lines(void* arg) {
  const int lines = (int)(intptr_t)arg;
  uint8_t packet[10] = {0};
  ssize_t size = 0;
  if (kind == PL2303) {
    packet[8] =
        ((lines & 8) ? 0x01 : 0) | ((lines & 2) ? 0x02 : 0) | ((lines & 4) ? 0x08 : 0) | ((lines & 1) ? 0x80 : 0);
    size = 10;
  } else if (kind == CH341) {
    packet[2] =
        ~(((lines & 1) ? 0x01 : 0) | ((lines & 2) ? 0x02 : 0) | ((lines & 4) ? 0x04 : 0) | ((lines & 8) ? 0x08 : 0));
    size = 4;
  } else if (kind == MODEM) {
    /* SERIAL_STATE: DCD, DSR, break, RI (ACM has no CTS) */
    const uint8_t header[8] = {0xa1, 0x20, 0, 0, 0, 0, 2, 0};
    memcpy(packet, header, 8);
    packet[8] = ((lines & 8) ? 0x01 : 0) | ((lines & 2) ? 0x02 : 0) | ((lines & 4) ? 0x08 : 0);
    size = 10;
  }
  if (size && write(ep_interrupt, packet, size) != size) {
    pthread_mutex_lock(&lock);
    say("interrupt: %s", strerror(errno));
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: usb-chip pl2303|ch341|cp210x|modem|tty FFS-DIR|TTY CONTROL-FIFO LOG\n");
    return 2;
  }
  if (!strcmp(argv[1], "pl2303"))
    kind = PL2303;
  else if (!strcmp(argv[1], "ch341"))
    kind = CH341;
  else if (!strcmp(argv[1], "cp210x"))
    kind = CP210X;
  else if (!strcmp(argv[1], "modem"))
    kind = MODEM;
  else if (!strcmp(argv[1], "tty"))
    kind = TTY;
  else
    return fprintf(stderr, "usb-chip: no such chip %s\n", argv[1]), 2;
  logfile = fopen(argv[4], "a");
  if (!logfile) return perror(argv[4]), 1;
  /* the control FIFO, opened for writing too, so that it never reads end of file */
  FILE* control = fopen(argv[3], "r+");
  if (!control) return perror(argv[3]), 1;

  if (kind == TTY) {
    gadget_tty = open(argv[2], O_RDWR | O_NOCTTY);
    if (gadget_tty < 0) return perror(argv[2]), 1;
    struct termios t;
    tcgetattr(gadget_tty, &t);
    cfmakeraw(&t);
    tcsetattr(gadget_tty, TCSANOW, &t);
  } else if (start_functionfs(argv[2]) != 0) {
    return 1;
  }
  pthread_t thread;
  if (kind != TTY) pthread_create(&thread, NULL, control_endpoint, NULL);
  pthread_create(&thread, NULL, from_host, NULL);
  pthread_create(&thread, NULL, relay, NULL);
  pthread_mutex_lock(&lock);
  say("started %s", argv[1]);
  state_line(1);
  pthread_mutex_unlock(&lock);

  char line[512];
  while (fgets(line, sizeof line, control)) {
    line[strcspn(line, "\n")] = 0;
    pthread_mutex_lock(&lock);
    if (!strncmp(line, "wire ", 5)) {
      snprintf(wire_path, sizeof wire_path, "%s", line + 5);
      wire_generation++;
    } else if (!strcmp(line, "unwire")) {
      wire_path[0] = 0;
      wire_generation++;
    } else if (!strncmp(line, "lines", 5)) {
      modem = (strstr(line, "CTS") ? 1 : 0) | (strstr(line, "DSR") ? 2 : 0) | (strstr(line, "RI") ? 4 : 0) |
              (strstr(line, "DCD") ? 8 : 0);
      say("lines %s", line + 5);
      pthread_t thread;
      if (pthread_create(&thread, NULL, tell_lines, (void*)(intptr_t)modem) == 0) pthread_detach(thread);
    } else if (!strncmp(line, "unplug-after ", 13)) {
      char* end;
      /* counted from now: the counts run on over the runs */
      unplug_after = strtoul(line + 13, &end, 10);
      if (unplug_after) unplug_after += st.out;
      snprintf(unplug_path, sizeof unplug_path, "%s", end + (*end == ' '));
      holding = 0;
    } else if (!strcmp(line, "report")) {
      state_line(1);
    }
    pthread_mutex_unlock(&lock);
  }
  return 0;
}
