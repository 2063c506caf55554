// The tests' side of the fake pad libraries (fake_stpad.c, fake_wgss.c):
// the folder of each build variant, the calls a fake recorded and the
// pictures it was given, a clock pump that moves the package's fake clock
// along while device tasks sleep, and a check that a picture holds a QR code.
#pragma once

#include <dlfcn.h>
#include <qrencode.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "images/images.h"
#include "lib/base64.h"
#include "lib/time.h"
#include "testutil/tree.h"

namespace kestova::driver::devices::testing {

// The folder of one variant's build ("stpad", "stpad_no_exit", "wgss", ...).
inline std::string FakeFolder(const std::string& variant) {
  return testutil::BuildPath(KESTOVA_FAKE_PADS_DIR) + "/" + variant;
}

// The fake's clock: milliseconds of a FakeClock since `base`.
inline std::atomic<const lib::FakeClock*> g_fakeClock{nullptr};
inline lib::Time g_fakeBase = lib::Time::FromUnix(1'700'000'000);
extern "C" inline long long FakePadNowMs() {
  const lib::FakeClock* c = g_fakeClock.load();
  if (c == nullptr) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(c->Now().Sub(g_fakeBase)).count();
}

// One recorded call: fake-clock milliseconds, the name and its arguments.
struct Call {
  long long ms = 0;
  std::string name;
  std::vector<std::string> args;
};

// A loaded fake library, reached through its test exports.
class FakeLib {
 public:
  // The build `variant` of `file`, or with an empty variant the file at
  // the path `file`.
  FakeLib(const std::string& variant, const std::string& file, const std::string& prefix)
      : prefix_(prefix),
        handle_(dlopen((variant.empty() ? file : FakeFolder(variant) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~FakeLib() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool ok() const { return handle_ != nullptr; }
  template <class F>
  F fn(const std::string& name) const {
    return reinterpret_cast<F>(dlsym(handle_, (prefix_ + name).c_str()));
  }
  // Forgets the record and the pictures; the library's objects stay.
  void Reset() const { fn<void (*)()>("reset")(); }
  void UseClock(const lib::FakeClock* clock) const {
    g_fakeClock.store(clock);
    fn<void (*)(long long (*)())>("set_clock")(clock != nullptr ? &FakePadNowMs : nullptr);
  }
  std::vector<Call> Calls() const {
    auto get = fn<std::size_t (*)(char*, std::size_t)>("calls");
    std::string buf(get(nullptr, 0) + 1, '\0');
    get(buf.data(), buf.size());
    buf.resize(buf.size() - 1);
    std::vector<Call> out;
    std::istringstream lines(buf);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      Call c;
      words >> c.ms >> c.name;
      for (std::string w; words >> w;) c.args.push_back(w);
      out.push_back(std::move(c));
    }
    return out;
  }
  // How many pictures the fake was given.
  std::size_t ImageCount() const { return fn<std::size_t (*)()>("image_count")(); }
  // The bytes of picture `i` (none when there is no such picture), and
  // where it was put.
  lib::Bytes Image(std::size_t i, long long* x = nullptr, long long* y = nullptr) const {
    auto get = fn<std::size_t (*)(std::size_t, long long*, long long*, unsigned char*, std::size_t)>("image");
    lib::Bytes bytes(get(i, nullptr, nullptr, nullptr, 0));
    get(i, x, y, bytes.data(), bytes.size());
    return bytes;
  }
  // The calls of one name.
  std::vector<Call> CallsOf(const std::string& name) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.name == name) out.push_back(c);
    return out;
  }
  // "name arg arg" of every call, without the times.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& c : Calls()) {
      std::string s = c.name;
      for (auto& a : c.args) s += " " + a;
      out.push_back(s);
    }
    return out;
  }

 private:
  std::string prefix_;
  void* handle_;
};

// Puts every fake library the process has loaded back in its state at
// loading (its objects and open pads gone too). The driver never unloads a
// pad library, so a fixture calls this at each case's start and end, after
// its devices are gone: no case meets what another left in a fake.
inline void ResetLoadedFakes() {
  struct Kind {
    const char* file;
    const char* resetAll;
  };
  static constexpr Kind kKinds[] = {{"libSTPadLib.so", "fake_stpad_reset_all"},
                                    {"libwgssSTU.so", "fake_wgss_reset_all"}};
  std::error_code ec;
  for (const auto& folder : std::filesystem::directory_iterator(testutil::BuildPath(KESTOVA_FAKE_PADS_DIR), ec)) {
    for (const Kind& k : kKinds) {
      const std::string path = (folder.path() / k.file).string();
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      if (h == nullptr) continue;
      if (auto reset = reinterpret_cast<void (*)()>(dlsym(h, k.resetAll))) reset();
      dlclose(h);
    }
  }
}

// Moves a fake clock on in small steps whenever something sleeps on it,
// from Start() until Stop() or the end of the object.
class ClockPump {
 public:
  explicit ClockPump(lib::FakeClock& clock) : clock_(clock) {}
  ~ClockPump() { Stop(); }
  void Start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (clock_.Sleepers() > 0) {
          clock_.Advance(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  lib::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A 1-bit screen as a picture (1 = white).
inline server::ImagePtr Screen(const lib::Bytes& bits, int w, int h) {
  auto img = std::make_shared<server::Image>(w, h);
  const int row = (w + 7) / 8;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool light = (bits[y * row + x / 8] >> (7 - x % 8)) & 1;
      std::uint8_t* p = img->pixel(x, y);
      p[0] = p[1] = p[2] = light ? 255 : 0;
      p[3] = 255;
    }
  }
  return img;
}

// Opaque canvases of one colour.
inline std::shared_ptr<server::Image> Filled(int w, int h, std::uint8_t v) {
  auto img = std::make_shared<server::Image>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img->pixel(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return img;
}
inline std::shared_ptr<server::Image> White(int w, int h) { return Filled(w, h, 255); }
inline std::shared_ptr<server::Image> Black(int w, int h) { return Filled(w, h, 0); }

// Is pixel (x, y) dark.
inline bool Dark(const server::Image& img, int x, int y) { return img.pixel(x, y)[0] < 128; }

// Does the square of side `side` at (x0, y0) hold `text` as a level-M QR
// code with a quiet zone of four modules: every module's centre is dark
// exactly where the code has a dark module.
inline bool HoldsQRCode(const server::Image& img, int x0, int y0, int side, const std::string& text) {
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return false;
  const int n = qr->width, s = n + 8;
  bool ok = x0 >= 0 && y0 >= 0 && x0 + side <= img.width() && y0 + side <= img.height();
  for (int my = -4; ok && my < n + 4; ++my) {
    for (int mx = -4; ok && mx < n + 4; ++mx) {
      const int cx = x0 + ((mx + 4) * side + side / 2) / s;
      const int cy = y0 + ((my + 4) * side + side / 2) / s;
      const bool want = mx >= 0 && my >= 0 && mx < n && my < n && (qr->data[my * n + mx] & 1);
      ok = Dark(img, cx, cy) == want;
    }
  }
  QRcode_free(qr);
  return ok;
}

// Dark pixels in [x0, x1) x [y0, y1).
inline int DarkIn(const server::Image& img, int x0, int y0, int x1, int y1) {
  int k = 0;
  for (int y = y0; y < y1 && y < img.height(); ++y)
    for (int x = x0; x < x1 && x < img.width(); ++x) k += Dark(img, x, y) ? 1 : 0;
  return k;
}

}  // namespace kestova::driver::devices::testing
