// Raw serial ports (tty nodes) of the serial devices: 115200 baud, 8 data
// bits, no parity, one stop bit, CLOCAL and CREAD, VMIN 1 and VTIME 0.
//
//   int openErr = 0;
//   auto fd = openRawSerialPort("/dev/ttyACM0", /*nonBlocking=*/false, &openErr);
//   if (fd.ok() && raiseModemLines(*fd) != 0) ...   // a pty has no DTR/RTS
#pragma once

#include <string>

#include "lib/error.h"

namespace kestova::driver::devices {

// Opens and sets up the port. When open() itself fails, its errno goes to
// `openErrno` and the error is its text; a port that is no tty gives
// "Invalid serial port"; a refused mode "failed to set serial mode: %w".
lib::Result<int> openRawSerialPort(const std::string& port, bool nonBlocking, int* openErrno);

// Raises DTR and RTS; 0 or the errno of the refused ioctl.
int raiseModemLines(int fd);

}  // namespace kestova::driver::devices
