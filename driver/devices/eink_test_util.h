// The e-ink display's end of a pty pair for tests: everything the driver
// writes is kept, and each upload can be read back as a picture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/devices/eink.h"
#include "testutil/wait.h"

namespace kestova::driver::devices::testing {

inline constexpr size_t kUpload = 9 + kEInkBitmapBytes;

// The display's end of a pty pair, and everything written to it.
class PtyPanel {
 public:
  PtyPanel() {
    char name[128] = {};
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    owned_ = true;
    reader_ = std::thread([this] { readLoop(); });
  }
  // The display behind a pty someone else keeps, such as a umockdev test
  // bed's tty node: `master` stays open until this panel is gone.
  explicit PtyPanel(int master) : master_(master) {
    EXPECT_GE(master_, 0) << "no pty behind the node";
    reader_ = std::thread([this] { readLoop(); });
  }
  ~PtyPanel() {
    stop_ = true;
    reader_.join();
    if (owned_) {
      close(master_);
      close(slave_);
    }
  }
  const std::string& path() const { return path_; }
  std::string bytes() const {
    std::lock_guard g(mu_);
    return data_;
  }
  ::testing::AssertionResult WaitForUploads(size_t n) const {
    if (testutil::WaitUntil([&] { return bytes().size() >= n * kUpload; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << bytes().size() << " bytes, want " << n * kUpload;
  }
  // Upload i as a 300 x 400 picture of 0 (white) and 1 (black).
  std::vector<std::vector<int>> Picture(size_t i) const {
    const std::string all = bytes();
    std::vector<std::vector<int>> pic(kEInkHeight, std::vector<int>(kEInkWidth));
    const std::string up = all.substr(i * kUpload, kUpload);
    EXPECT_EQ(up.substr(0, 9), "setImage,");
    for (int y = 0; y < kEInkHeight; ++y) {
      for (int x = 0; x < kEInkWidth; ++x) {
        pic[y][x] = (static_cast<unsigned char>(up[9 + y * kEInkRowBytes + x / 8]) >> (7 - x % 8)) & 1;
      }
    }
    return pic;
  }

 private:
  void readLoop() {
    char buf[4096];
    while (!stop_ && master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard g(mu_);
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  int master_ = -1, slave_ = -1;
  bool owned_ = false;
  std::string path_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
  std::thread reader_;
};

}  // namespace kestova::driver::devices::testing
