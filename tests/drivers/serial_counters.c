/* Prints a serial port's byte counters as its driver keeps them (TIOCGICOUNT):
 *   serial-counters /dev/ttyUSB0 [SECONDS]   ->   tx=1234 rx=567
 * then keeps the port open for SECONDS (default 0). Built static for the test guest,
 * whose /proc shows no counters for USB adapters. Opening the port raises DTR and RTS,
 * as any plain opening does: run it only before or after the program under test has
 * the port (or to show what a plain opening looks like). Exit code 1 when the port
 * cannot be opened or asked. */

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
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
