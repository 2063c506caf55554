// Raw HID access on Linux: a hidraw node (or, in tests, one end of a
// SOCK_SEQPACKET pair) read and written through poll with time-outs. A
// close wakes a waiting read through a pipe and waits until no read or
// write is using the descriptor before it closes it.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

#include "driver/devices/readers.h"
#include "lib/format.h"

namespace kestova::driver::devices {

namespace {

// Reads and writes HID reports over one descriptor, and works out from a report descriptor how
// long an output report must be. Both factories at the end build the same device class, which then
// owns the descriptor and both pipe ends. Every read or write first registers itself, then polls
// the descriptor together with the pipe, so a close from another thread can end the wait. Errors
// that mean a lost device carry ErrDeviceNotConnected, while time-outs and a local close give
// plain errors.
lib::Error errnoError(int e) { return lib::Error(std::strerror(e)); }

bool isDisconnectErrno(int e) {
  return e == ENODEV || e == ENXIO || e == EIO || e == EBADF || e == EPIPE || e == ECONNRESET || e == ESHUTDOWN;
}

lib::Error disconnected(const std::string& why) {
  return lib::Error("device not connected (" + why + ")", ErrDeviceNotConnected());
}

class FDHIDDevice final : public HIDDevice {
 public:
  // A reportSize of 0 becomes 64, so writes are padded even when the caller knows no size.
  FDHIDDevice(int fd, int wakeRead, int wakeWrite, std::size_t reportSize, std::chrono::milliseconds readTimeout)
      : fd_(fd), wake_{wakeRead, wakeWrite}, reportSize_(reportSize == 0 ? 64 : reportSize), readTimeout_(readTimeout) {
    // Write needs send for a socket and write for a node, so the kind is settled once here; a
    // failed fstat counts as a node.
    struct stat st {};
    socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  ~FDHIDDevice() override { (void)Close(); }

  lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Must come before the first use of fd_ and live until the return, since Close holds back only
    // for registered calls.
    Use use(*this);
    if (!use.ok) return lib::Error("device not open");
    if (buf.empty()) return std::size_t{0};
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r;
    do {
      // A signal restarts the full time-out, so the wait can last longer than readTimeout_.
      r = poll(p, 2, static_cast<int>(readTimeout_.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return lib::Errorf("wait failed: %w", errnoError(errno));
    if (r == 0) return lib::Error(lib::Sprintf("read timeout after %dms", static_cast<long long>(readTimeout_.count())));
    // Checked before the data, so a close wins even when a report is already waiting.
    if (p[1].revents != 0) return lib::Error("device not open");
    // Only a missing POLLIN counts as a hang-up, so data that arrives together with POLLHUP is
    // still read.
    if ((p[0].revents & POLLIN) == 0) {
      // POLLHUP, POLLERR or POLLNVAL without data: the node is gone.
      return lib::Errorf("failed to read from HID device: %w", disconnected("hang-up"));
    }
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) {
      const int e = errno;
      // Zero bytes here is a success without a report, unlike the end of file below, which is a
      // disconnect.
      if (e == EAGAIN || e == EINTR) return std::size_t{0};
      if (isDisconnectErrno(e)) return lib::Errorf("failed to read from HID device: %w", disconnected(std::strerror(e)));
      return lib::Errorf("failed to read from HID device: %w", errnoError(e));
    }
    if (n == 0) return lib::Errorf("failed to read from HID device: %w", disconnected("hang-up"));
    return static_cast<std::size_t>(n);
  }

  lib::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    Use use(*this);
    if (!use.ok) return lib::Error("device not open");
    if (data.empty()) return std::size_t{0};
    std::vector<std::uint8_t> report(data.begin(), data.end());
    // Short reports are filled with zeros: 9 bytes with a reportSize_ of 65 go out as 65. Longer
    // ones are sent unchanged. The returned count includes the padding, so it can exceed
    // data.size().
    if (report.size() < reportSize_) report.resize(reportSize_, 0);
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    int r;
    do {
      r = poll(p, 2, 2000);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return lib::Errorf("write wait failed: %w", errnoError(errno));
    if (r == 0) return lib::Error("write timeout");
    if (p[1].revents != 0) return lib::Error("device not open");
    if ((p[0].revents & POLLOUT) == 0) {
      return lib::Errorf("failed to write to HID device: %w", disconnected("hang-up"));
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE, handled below, instead of a SIGPIPE that would
    // end the process.
    ssize_t n = socket_ ? send(fd_, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                        : write(fd_, report.data(), report.size());
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN) return lib::Error("write timeout");
      if (isDisconnectErrno(e)) return lib::Errorf("failed to write to HID device: %w", disconnected(std::strerror(e)));
      return lib::Errorf("failed to write to HID device: %w", errnoError(e));
    }
    return static_cast<std::size_t>(n);
  }

  // A repeated call returns at once, even while the first is still waiting. Calling it from inside
  // a Read or Write would wait forever for that same call.
  lib::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Wakes a waiting read or write; the pipe stays readable from now on.
    const char b = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    // The wait releases mu_ so that Use can count down. Closing earlier could let the system reuse
    // the descriptor number under a running call.
    cv_.wait(lock, [&] { return active_ == 0; });
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    if (close(fd_) != 0) return lib::Errorf("failed to close HID device: %w", errnoError(errno));
    return {};
  }

  std::size_t OutputReportSize() const override { return reportSize_; }

 private:
  // One read or write in progress; Close waits for all of them.
  struct Use {
    // The check and the count share one lock, so no call can slip in after Close has set closed_.
    explicit Use(FDHIDDevice& d) : dev(d) {
      std::lock_guard g(dev.mu_);
      ok = !dev.closed_;
      if (ok) ++dev.active_;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard g(dev.mu_);
      // Notifying under mu_ keeps Close from finishing, and cv_ from being destroyed, before the
      // notification is done.
      if (--dev.active_ == 0) dev.cv_.notify_all();
    }
    FDHIDDevice& dev;
    bool ok = false;
  };

  const int fd_;
  // Read end, then write end; both are -1 when no pipe could be made.
  const int wake_[2];
  const std::size_t reportSize_;
  const std::chrono::milliseconds readTimeout_;
  bool socket_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // guarded by mu_
};

}  // namespace

// Walks the descriptor's items and sums the Output bits for each report id. A size of 8 and a
// count of 64 give 512 bits, so 64 bytes plus the id byte: 65. A truncated item ends the walk,
// keeping the sums so far.
std::size_t outputReportSizeFromDescriptor(std::span<const std::uint8_t> d) {
  struct Globals {
    std::uint64_t reportSize = 0;
    std::uint64_t reportCount = 0;
    std::uint32_t reportID = 0;
  };
  // Two 32-bit factors fit in 64 bits, but repeated sums might not, so both the product and the
  // total are capped.
  constexpr std::uint64_t kCap = 1u << 20;  // bits; far beyond any real report
  Globals g;
  std::vector<Globals> stack;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bits;  // per report id
  std::size_t i = 0;
  while (i < d.size()) {
    const std::uint8_t prefix = d[i++];
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 2 > d.size()) break;
      i += 2 + static_cast<std::size_t>(d[i]);
      continue;
    }
    std::size_t size = prefix & 0x03;
    // The two size bits code 0, 1, 2 or 4 bytes. For example, 0x95 0x40 has size 1, type 1 and tag
    // 9, which sets reportCount to 64.
    if (size == 3) size = 4;
    if (i + size > d.size()) break;
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < size; ++k) value |= static_cast<std::uint32_t>(d[i + k]) << (8 * k);
    i += size;
    const int type = (prefix >> 2) & 0x03;
    const int tag = (prefix >> 4) & 0x0F;
    if (type == 1) {  // global
      switch (tag) {
        case 7: g.reportSize = value; break;
        case 8:
          g.reportID = value;
          break;
        case 9: g.reportCount = value; break;
        case 10:
          // The limit bounds memory on hostile nesting; further pushes are ignored, as are pops
          // from an empty stack.
          if (stack.size() < 64) stack.push_back(g);
          break;
        case 11:
          if (!stack.empty()) {
            g = stack.back();
            stack.pop_back();
          }
          break;
        default: break;
      }
    } else if (type == 0 && tag == 9) {  // main: Output
      std::uint64_t add = g.reportSize * g.reportCount;
      if (add > kCap) add = kCap;
      auto it = bits.begin();
      while (it != bits.end() && it->first != g.reportID) ++it;
      if (it == bits.end()) {
        bits.emplace_back(g.reportID, 0);
        it = bits.end() - 1;
      }
      it->second = std::min(kCap, it->second + add);
    }
  }
  std::uint64_t longest = 0;
  // Each report is rounded up to whole bytes by itself, so 9 bits take 2 bytes.
  for (const auto& [id, b] : bits) longest = std::max(longest, (b + 7) / 8);
  if (longest == 0) return 64;
  // The report-id byte leads every report, 0 when the device uses no ids.
  return static_cast<std::size_t>(longest + 1);
}

lib::Result<std::unique_ptr<HIDDevice>> openHIDDevice(const std::string& path) {
  if (path.empty()) return lib::Error("device path is empty");
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return lib::Errorf("failed to open HID device: %w", errnoError(errno));
  int size = 0;
  if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
    close(fd);
    return lib::Error("failed to get HID preparsed data");
  }
  hidraw_report_descriptor desc{};
  // The kernel reads this field to know how many bytes to copy, so it must be set before the call.
  desc.size = static_cast<__u32>(size);
  if (ioctl(fd, HIDIOCGRDESC, &desc) < 0) {
    close(fd);
    return lib::Error("failed to get HID capabilities");
  }
  const std::size_t reportSize = outputReportSizeFromDescriptor(std::span<const std::uint8_t>(desc.value, desc.size));
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    close(fd);
    return lib::Errorf("failed to create read event: %w", errnoError(e));
  }
  return std::unique_ptr<HIDDevice>(std::make_unique<FDHIDDevice>(fd, wake[0], wake[1], reportSize, std::chrono::milliseconds(5000)));
}

// The device takes over fd and closes it.
std::unique_ptr<HIDDevice> hidDeviceFromFD(int fd, std::size_t outputReportSize, std::chrono::milliseconds readTimeout) {
  int wake[2] = {-1, -1};
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without a wake pipe (poll skips -1) a close ends a read at its time-out.
    wake[0] = wake[1] = -1;
  }
  return std::make_unique<FDHIDDevice>(fd, wake[0], wake[1], outputReportSize, readTimeout);
}

}  // namespace kestova::driver::devices
