/* Prints a serial port's byte counters as its driver keeps them (TIOCGICOUNT):
 *   serial-counters /dev/ttyUSB0 [SECONDS]   ->   tx=1234 rx=567
 * then keeps the port open for SECONDS (default 0). With --probe, what the driver answers
 * to the ioctls the program relies on, each "ok" or the error's name:
 *   serial-counters --probe /dev/ttyUSB0  ->  icount=ok miwait=waits lowlat=dropped
 * icount: TIOCGICOUNT; miwait: TIOCMIWAIT ("waits" when it waited until a 0.3 s alarm);
 * lowlat: ASYNC_LOW_LATENCY set with TIOCSSERIAL and read back ("kept" or "dropped";
 * the flags are given back after). Built static for the test guest,
 * whose /proc shows no counters for USB adapters. Opening the port raises DTR and RTS,
 * as any plain opening does: run it only before or after the program under test has
 * the port (or to show what a plain opening looks like). Exit code 1 when the port
 * cannot be opened or asked. */

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void on_alarm(int signal_number) { (void)signal_number; }

static const char* errno_name(int code) {
  switch (code) {
    case ENOTTY:
      return "ENOTTY";
    case EINVAL:
      return "EINVAL";
    case EIO:
      return "EIO";
    case EPERM:
      return "EPERM";
    default:
      return strerror(code);
  }
}

static int probe(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "serial-counters: %s: %s\n", path, strerror(errno));
    return 1;
  }
  struct serial_icounter_struct counters;
  const int icount = ioctl(fd, TIOCGICOUNT, &counters) == 0 ? 0 : errno;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_alarm; /* no SA_RESTART: the wait ends with EINTR */
  sigaction(SIGALRM, &action, NULL);
  ualarm(300000, 0);
  const int waited = ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG);
  const int miwait = waited == 0 ? 0 : errno;
  ualarm(0, 0);
  const char* lowlat;
  struct serial_struct serial;
  memset(&serial, 0, sizeof serial);
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    lowlat = errno_name(errno);
  } else {
    const int old = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
      lowlat = errno_name(errno);
    } else {
      struct serial_struct back;
      memset(&back, 0, sizeof back);
      ioctl(fd, TIOCGSERIAL, &back);
      lowlat = (back.flags & ASYNC_LOW_LATENCY) ? "kept" : "dropped";
      serial.flags = old;
      ioctl(fd, TIOCSSERIAL, &serial);
    }
  }
  printf("icount=%s miwait=%s lowlat=%s\n", icount ? errno_name(icount) : "ok",
         waited == 0       ? "changed"
         : miwait == EINTR ? "waits"
                           : errno_name(miwait),
         lowlat);
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--probe") == 0) return probe(argv[2]);
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: serial-counters PORT [SECONDS]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    fprintf(stderr, "serial-counters: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  struct serial_icounter_struct counters;
  memset(&counters, 0, sizeof counters);
  if (ioctl(fd, TIOCGICOUNT, &counters) != 0) {
    fprintf(stderr, "serial-counters: %s: TIOCGICOUNT: %s\n", argv[1], strerror(errno));
    close(fd);
    return 1;
  }
  printf("tx=%d rx=%d\n", counters.tx, counters.rx);
  fflush(stdout);
  if (argc == 3) sleep((unsigned)atoi(argv[2]));
  close(fd);
  return 0;
}
