/*
 * Opens a tty in raw 115200 baud mode and returns a descriptor that the caller must close; raising
 * the modem lines is a separate step on that descriptor.
 */
#include "driver/devices/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/format.h"

namespace kestova::driver::devices {

lib::Result<int> openRawSerialPort(const std::string& port, bool nonBlocking, int* openErrno) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
  if (fd < 0) {
    const int e = errno;
    if (openErrno != nullptr) *openErrno = e;
    return lib::Error(std::strerror(e));
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return lib::Error("Invalid serial port");
  }
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  // A blocking read waits for at least one byte, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    close(fd);
    return lib::Errorf("failed to set serial mode: %w", lib::Error(std::strerror(e)));
  }
  return fd;
}

int raiseModemLines(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  // TIOCMBIS sets only the bits given, so the other modem lines keep their state.
  return ioctl(fd, TIOCMBIS, &lines) == 0 ? 0 : errno;
}

}  // namespace kestova::driver::devices
