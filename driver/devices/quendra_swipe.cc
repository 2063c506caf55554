// The Quendra Quenswipe MRZ reader on its serial port (a tty node): raw
// 115200 8N1 with DTR and RTS on, one read task that assembles the lines and
// hands complete documents to the server. The read task waits on the port
// and on a wake pipe, so Close ends a waiting read at once.
#include "driver/devices/quendra_swipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "driver/devices/log.h"
#include "driver/devices/readers.h"
#include "driver/devices/serial_port.h"
#include "lib/context.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

constexpr const char* kPrefix = "QuendraSwipe";
constexpr int kOpenAttempts = 6;


// Why opening a port failed.
struct OpenFailure {
  bool notFound = false;  // the node is not there (yet)
  lib::Error err{"serial port not opened"};
};

// Opens `port` raw at 115200 8N1, CLOCAL and CREAD, VMIN 1 and VTIME 0, then
// raises DTR and RTS. The descriptor is non-blocking: the read task waits in
// poll, never in read.
lib::Result<int> openSerialPort(const std::string& port, OpenFailure& why) {
  int openErr = 0;
  auto fd = openRawSerialPort(port, /*nonBlocking=*/true, &openErr);
  if (!fd.ok()) {
    why.notFound = openErr == ENOENT || openErr == ENODEV || openErr == ENXIO;
    why.err = why.notFound ? lib::Error("Serial port not found") : fd.status().error();
    return why.err;
  }
  if (const int e = raiseModemLines(*fd); e != 0) {
    // A pty has no modem lines; the reader works without them.
    debug("QuendraSwipe: Could not raise DTR and RTS", "port", port, "error", std::strerror(e));
  }
  return *fd;
}

std::string rawChunkText(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b > 0x7E) {
      out += lib::Sprintf("\\x%02X", static_cast<unsigned>(b));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

// One failed pass of the read task.
struct ReadFailure {
  bool final = false;  // the port is gone: reading stops
  std::string error;
  std::string reason;
};

ReadFailure fromErrno(int e) {
  ReadFailure f;
  f.error = std::strerror(e);
  if (e == ENODEV || e == ENXIO || e == EIO) {
    f.final = true;
    f.reason = std::strerror(e);
  } else if (e == ENOENT) {
    f.final = true;
    f.reason = "Serial port not found";
  } else if (e == ENOTTY) {
    f.final = true;
    f.reason = "Invalid serial port";
  } else if (e == EBADF) {
    f.final = true;
    f.reason = "Port has been closed";
  }
  return f;
}

ReadFailure hangUp() { return {.final = true, .error = "hang-up", .reason = "Port has been closed"}; }

class QuendraSwipe final : public Device, private SwipeDocumentSink {
 public:
  explicit QuendraSwipe(std::string port) : port_(std::move(port)) {
    std::tie(stop_, stopCancel_) = lib::WithCancel(lib::Background());
    std::tie(done_, doneSignal_) = lib::WithCancel(lib::Background());
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  ~QuendraSwipe() override {
    (void)Close();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  lib::Status open() {
    lib::Duration pause = std::chrono::milliseconds(200);
    OpenFailure last;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      OpenFailure why;
      auto fd = openSerialPort(port_, why);
      if (fd.ok()) {
        {
          std::lock_guard g(mu_);
          conn_ = *fd;
        }
        task_ = std::thread([this] { readLoop(); });
        debug("QuendraSwipe: Serial port opened", "port", port_);
        return {};
      }
      if (why.notFound) {
        debug("QuendraSwipe: Port not ready yet", "port", port_, "attempt", attempt, "maxAttempts", kOpenAttempts);
      } else {
        debug("QuendraSwipe: Failed to open serial port", "port", port_, "attempt", attempt, "maxAttempts",
              kOpenAttempts, "error", why.err.message());
      }
      last = why;
      if (attempt == kOpenAttempts) break;
      (void)Clock().SleepFor(pause, *lib::Background());
      pause = std::min<lib::Duration>(pause * 2, std::chrono::seconds(2));
    }
    return lib::Errorf("failed to open serial port %s after %d attempts: %w", port_, kOpenAttempts, last.err);
  }

  DeviceType Type() const override { return kQuendraSwipe; }

  lib::Status Close() override {
    std::call_once(closeOnce_, [this] {
      stopCancel_();
      const char b = 1;
      if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    });
    {
      std::lock_guard g(taskMu_);
      if (task_.joinable()) {
        done_->Wait();
        task_.join();
      }
    }
    // The read task has ended, so no read uses the port any more.
    int fd;
    {
      std::lock_guard g(mu_);
      fd = conn_;
      conn_ = -1;
    }
    if (fd >= 0) close(fd);
    debug("QuendraSwipe: Device closed", "port", port_);
    return {};
  }

  std::map<std::string, json::Value> GetInfo() const override {
    std::lock_guard g(mu_);
    return {{"type", kQuendraSwipe}, {"port", port_}, {"is_connected", conn_ >= 0}};
  }

 private:
  void readLoop() {
    SwipeDocumentAssembler doc;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      if (stop_->Done()) break;
      int fd;
      {
        std::lock_guard g(mu_);
        fd = conn_;
      }
      if (fd < 0) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int r = poll(p, 2, -1);
      ReadFailure fail;
      if (r < 0) {
        if (errno == EINTR) continue;
        fail = fromErrno(errno);
      } else if (p[1].revents != 0) {
        continue;  // Close: the next pass sees the stop signal
      } else if ((p[0].revents & POLLIN) != 0) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) {
          const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
          debug("QuendraSwipe: Raw chunk", "bytes", static_cast<std::int64_t>(n), "data", rawChunkText(got));
          doc.Feed(got, *this);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        fail = n == 0 ? hangUp() : fromErrno(errno);
      } else {
        fail = (p[0].revents & POLLNVAL) != 0 ? fromErrno(EBADF) : hangUp();
      }
      if (fail.final) {
        clearConnection();  // before the line, so whoever reads it sees the port gone
        debug("QuendraSwipe: Stopping read loop", "port", port_, "error", fail.error, "reason", fail.reason);
        break;
      }
      debug("QuendraSwipe: Read error", "port", port_, "error", fail.error);
      (void)Clock().SleepFor(std::chrono::milliseconds(100), *stop_);
    }
    doneSignal_();
  }

  void clearConnection() {
    int fd;
    {
      std::lock_guard g(mu_);
      fd = conn_;
      conn_ = -1;
    }
    if (fd >= 0) close(fd);
  }

  void DocumentStarted() override { SendStatusMessage("Načítání dokladu..."); }

  void LineAdded(const std::string& line) override { logMRZFragmentLine(kPrefix, line); }

  void DocumentComplete(std::vector<std::string> lines) override {
    if (lines.empty()) return;
    if (!AutoTriggerEnabled(kQuendraSwipe)) {
      debug("QuendraSwipe: AutoTrigger disabled, MRZ data not sent to server");
    } else if (auto st = SendMRZData("Quendra-Swipe-" + port_, lines); !st.ok()) {
      if (logging::Logger* log = Log()) log->Error("QuendraSwipe: Failed to send MRZ data to server", "error", st.message());
    } else if (logging::Logger* log = Log()) {
      log->Info("QuendraSwipe: MRZ data sent to server successfully");
    }
    logMRZDocumentLines(kPrefix, lines);
  }

  const std::string port_;
  mutable std::mutex mu_;
  int conn_ = -1;  // guarded by mu_; closed by the read task on a final error, else by Close after the task
  lib::ContextPtr stop_;
  lib::CancelFunc stopCancel_;
  lib::ContextPtr done_;  // ends when the read task ends
  lib::CancelFunc doneSignal_;
  std::once_flag closeOnce_;
  int wake_[2] = {-1, -1};
  std::mutex taskMu_;
  std::thread task_;  // guarded by taskMu_ once started
};

}  // namespace

bool swipeDocumentComplete(const std::vector<std::string>& lines) {
  if (lines.size() >= 3) return true;
  if (lines.size() == 2) {
    const std::size_t n = lines[0].size();
    return n == lines[1].size() && (n == 44 || n == 36);
  }
  return false;
}

void SwipeDocumentAssembler::endLine(SwipeDocumentSink& sink) {
  std::string line = cleanMRZLine(line_);
  line_.clear();
  if (line.empty()) return;
  if (doc_.empty()) sink.DocumentStarted();
  doc_.push_back(line);
  sink.LineAdded(line);
  if (swipeDocumentComplete(doc_)) {
    std::vector<std::string> lines;
    lines.swap(doc_);
    sink.DocumentComplete(std::move(lines));
  }
}

void SwipeDocumentAssembler::Feed(std::span<const std::uint8_t> bytes, SwipeDocumentSink& sink) {
  for (std::uint8_t b : bytes) {
    if (b == '\r' || b == '\n') {
      endLine(sink);
    } else if (b != 0) {
      line_.push_back(static_cast<char>(b));
    }
  }
}

lib::Result<std::shared_ptr<Device>> NewQuendraSwipe(const std::string& port) {
  auto dev = std::make_shared<QuendraSwipe>(port);
  if (auto st = dev->open(); !st.ok()) return st.error();
  return std::shared_ptr<Device>(std::move(dev));
}

}  // namespace kestova::driver::devices
