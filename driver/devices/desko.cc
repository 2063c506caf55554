// The DESKO IDChrom MRZ reader over its raw HID interface: an
// initialisation report, a heartbeat every 3 s and a read task that frames
// the MRZ lines and hands complete documents to the server.
#include "driver/devices/desko.h"

#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/devices/log.h"
#include "driver/devices/readers.h"
#include "lib/context.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

// The control bytes of the framing: FS STX opens a document, CR ends a line and CR ETX GS closes
// the document.
constexpr std::uint8_t kFS = 0x1C, kSTX = 0x02, kCR = 0x0D, kETX = 0x03, kGS = 0x1D;
// The leading 0x00 is the report ID. Write fills a short report with zeros up to the device's
// output report length, so three bytes are enough here.
constexpr std::array<std::uint8_t, 3> kInitReport = {0x00, 0x20, 0x00};
constexpr std::array<std::uint8_t, 3> kHeartbeatReport = {0x00, 0x30, 0x00};
constexpr const char* kPrefix = "DeskoMRZ";


// Runs a heartbeat task and a read task over one shared HID handle. Both fetch the handle anew on
// each pass, and Close takes it away and signals them without waiting. The destructor joins every
// thread, since the tasks use `this`.
class DeskoDevice final : public Device, private DeskoReportSink {
 public:
  DeskoDevice(std::string path, std::shared_ptr<HIDDevice> hid) : path_(std::move(path)), hid_(std::move(hid)) {
    std::tie(hbStop_, hbCancel_) = lib::WithCancel(lib::Background());
    std::tie(readStop_, readCancel_) = lib::WithCancel(lib::Background());
    // Used the other way round from the two above: the read task fires it to tell Close that it
    // has ended.
    std::tie(loopDone_, loopDoneSignal_) = lib::WithCancel(lib::Background());
  }

  ~DeskoDevice() override {
    bool open;
    {
      std::lock_guard g(mu_);
      // Close clears both, so a reader that was closed already is not closed twice.
      open = readCancel_ != nullptr || hid_ != nullptr;
    }
    if (open) (void)Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard g(threadsMu_);
      // Taken after Close, which adds threads of its own that must be joined too.
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  // A failed initialisation is only logged; both tasks start all the same. Without a handle, the
  // read task ends on its first pass and the heartbeat at its first 3 s mark.
  void Start() {
    if (!hid_) {
      debug("DeskoMRZ: Failed to initialize device", "path", path_, "error", "device not open");
    } else if (auto w = hid_->Write(kInitReport); !w.ok()) {
      debug("DeskoMRZ: Failed to initialize device", "path", path_, "error", w.error().message());
    } else {
      debug("DeskoMRZ: Device initialized", "path", path_);
    }
    // The task keeps its own reference to the context, because Close resets the member while the
    // task may still be looking at it.
    spawn([this, stop = hbStop_] { heartbeatLoop(*stop); });
    spawn([this, stop = readStop_] { readLoop(*stop); });
  }

  DeviceType Type() const override { return kDesko; }

  // Returns at once, with the slow parts left to threads. A second call finds no handle and so
  // closes nothing again.
  lib::Status Close() override {
    std::shared_ptr<HIDDevice> hid;
    lib::ContextPtr done;
    {
      std::lock_guard g(mu_);
      if (hbCancel_) hbCancel_();
      if (readCancel_) readCancel_();
      hbCancel_ = nullptr;
      readCancel_ = nullptr;
      hbStop_.reset();
      readStop_.reset();
      done = loopDone_;
      // From here on hid() gives null, which ends a task that missed its stop signal.
      hid.swap(hid_);
    }
    debug("DeskoMRZ: Closing device", "path", path_);
    if (hid) {
      // On a thread of its own, because closing the handle can wait for a read in progress.
      spawn([hid] {
        if (auto st = hid->Close(); !st.ok()) debug("DeskoMRZ: Error closing handle", "error", st.message());
      });
    }
    // Waits for the read task to end, but for 1 s at most; the closing line is logged either way.
    spawn([this, done] {
      (void)Clock().SleepFor(std::chrono::seconds(1), *done);
      debug("DeskoMRZ: Device closed", "path", path_);
    });
    return {};
  }

  std::map<std::string, json::Value> GetInfo() const override {
    std::lock_guard g(mu_);
    // Both flags follow Close and not the tasks: after an unplugged device has ended the read task
    // they are still true.
    return {{"type", kDesko}, {"device_path", path_}, {"is_open", hid_ != nullptr}, {"loop_active", readStop_ != nullptr}};
  }

 private:
  void spawn(std::function<void()> fn) {
    std::lock_guard g(threadsMu_);
    threads_.emplace_back(std::move(fn));
  }

  // Hands out a shared copy, so the handle outlives a read or write that Close overtakes, and mu_
  // is not held while that call blocks.
  std::shared_ptr<HIDDevice> hid() const {
    std::lock_guard g(mu_);
    return hid_;
  }

  void heartbeatLoop(const lib::Context& stop) {
    debug("DeskoMRZ: Heartbeat started", "path", path_);
    // Beats are planned from this moment, at 3 s, 6 s, 9 s and so on, so the time a write takes
    // doesn't add up.
    lib::Time next = Clock().Now();
    if (auto h = hid()) {
      // An error on this first write doesn't end the task, not even a disconnection; the next beat
      // finds out.
      if (auto w = h->Write(kHeartbeatReport); !w.ok()) {
        debug("DeskoMRZ: Initial heartbeat write error", "path", path_, "error", w.error().message());
      } else {
        debug("DeskoMRZ: Initial heartbeat sent", "path", path_);
      }
    }
    for (;;) {
      next = next.Add(std::chrono::seconds(3));
      if (!Clock().SleepUntil(next, stop)) break;
      auto h = hid();
      if (!h) {
        debug("DeskoMRZ: Heartbeat stopped - handle closed", "path", path_);
        return;
      }
      auto w = h->Write(kHeartbeatReport);
      if (!w.ok()) {
        if (IsDisconnection(w.error())) {
          debug("DeskoMRZ: Device disconnected during heartbeat", "path", path_);
          return;
        }
        debug("DeskoMRZ: Heartbeat write error", "path", path_, "error", w.error().message());
        // Other errors don't end the heartbeat; it tries again at the next 3 s mark.
        continue;
      }
      debug("DeskoMRZ: Heartbeat sent", "path", path_);
    }
    debug("DeskoMRZ: Heartbeat stopping", "path", path_);
  }

  // Leaves the loop by break and not by return, so that every exit passes the signal at the end,
  // which Close's thread waits for.
  void readLoop(const lib::Context& stop) {
    debug("DeskoMRZ: Read loop started", "path", path_);
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      if (stop.Done()) {
        debug("DeskoMRZ: Read loop stopping", "path", path_);
        break;
      }
      auto h = hid();
      if (!h) {
        debug("DeskoMRZ: Read loop stopped - handle closed", "path", path_);
        break;
      }
      auto n = h->Read(buf);
      // A read time-out arrives here as an error too. It is no disconnection, so the task pauses
      // 50 ms and reads again.
      if (!n.ok()) {
        if (IsDisconnection(n.error())) {
          debug("DeskoMRZ: Device disconnected during read", "path", path_);
          break;
        }
        (void)Clock().SleepFor(std::chrono::milliseconds(50), stop);
        continue;
      }
      if (*n == 0) {
        (void)Clock().SleepFor(std::chrono::milliseconds(100), stop);
        continue;
      }
      // The parser keeps its state from report to report and calls the sink functions below on
      // this task.
      parser_.Process(std::span<const std::uint8_t>(buf.data(), *n), *this);
    }
    loopDoneSignal_();
  }

  void DocumentStarted() override {
    debug("DeskoMRZ: Start of MRZ document detected");
    SendStatusMessage("Načítání dokladu...");
  }

  void LineEnded(const std::string& line) override {
    logMRZFragmentLine(kPrefix, line);
    debug("DeskoMRZ: New MRZ line detected");
  }

  void DocumentEnded(std::vector<std::string> raw) override {
    if (raw.empty()) return;
    std::vector<std::string> lines;
    for (const std::string& r : raw) {
      // Lines left empty by the cleaning are dropped. A document with no lines left is still sent,
      // with an empty list.
      std::string c = cleanMRZLine(r);
      if (!c.empty()) lines.push_back(std::move(c));
    }
    if (!AutoTriggerEnabled(kDesko)) {
      debug("DeskoMRZ: AutoTrigger disabled, MRZ data not sent to server");
    } else if (auto st = SendMRZData("DESKO-" + path_, lines); !st.ok()) {
      // The lines are not kept for another attempt.
      if (logging::Logger* log = Log()) log->Error("DeskoMRZ: Failed to send MRZ data to server", "error", st.message());
    } else if (logging::Logger* log = Log()) {
      log->Info("DeskoMRZ: MRZ data sent to server successfully");
    }
    // The end mark closes the last line without a LineEnded call, so its fragment is logged here.
    if (!lines.empty()) logMRZFragmentLine(kPrefix, lines.back());
    logMRZDocumentLines(kPrefix, lines);
  }

  const std::string path_;
  mutable std::mutex mu_;
  std::shared_ptr<HIDDevice> hid_;  // guarded by mu_; none after Close
  lib::ContextPtr hbStop_;          // guarded by mu_
  lib::CancelFunc hbCancel_;        // guarded by mu_
  lib::ContextPtr readStop_;        // guarded by mu_
  lib::CancelFunc readCancel_;      // guarded by mu_
  lib::ContextPtr loopDone_;        // ends when the read task ends
  lib::CancelFunc loopDoneSignal_;
  DeskoReportParser parser_;        // the read task's alone
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;  // guarded by threadsMu_; joined by the destructor
};

}  // namespace

// L is the bytes read, o the offset after an optional report ID, N the payload length and E the
// end of the payload. For 00 41 05 1C 02 50 3C 43 that gives L=8, o=1, N=5 and E=8, with the
// payload from index 3. Without the ID the same payload starts at index 2 and E is 7.
void DeskoReportParser::Process(std::span<const std::uint8_t> b, DeskoReportSink& sink) {
  const std::size_t L = b.size();
  const std::size_t o = (L > 0 && b[0] == 0x00) ? 1 : 0;
  // Makes sure that the length byte at o + 1 exists.
  if (L <= o + 1) return;
  const std::size_t N = b[o + 1];
  if (N == 0) return;
  const std::size_t E = o + 2 + N;
  if (L < E) return;
  for (std::size_t j = o + 2; j < E; ++j) {
    // The look-ahead is bounded by L and not by E, so the STX may lie just past the payload.
    if (b[j] == kFS && j + 1 < L && b[j + 1] == kSTX) {
      reading_ = true;
      // One empty line to fill; this also discards the lines of an unfinished document.
      lines_.assign(1, std::string());
      sink.DocumentStarted();
      ++j;  // past the STX
      continue;
    }
    if (!reading_) continue;
    // Tested before the plain CR, which would otherwise end a line and leave ETX and GS as
    // characters of the next one.
    if (b[j] == kCR && j + 2 < L && b[j + 1] == kETX && b[j + 2] == kGS) {
      reading_ = false;
      std::vector<std::string> lines;
      // Empties the parser before the sink is called, so Lines() holds nothing once a document has
      // ended.
      lines.swap(lines_);
      sink.DocumentEnded(std::move(lines));
      return;
    }
    if (b[j] == kCR) {
      // A copy, because adding the next line can move the stored strings and leave a reference
      // dangling.
      std::string line = lines_.empty() ? std::string() : lines_.back();
      lines_.emplace_back();
      sink.LineEnded(line);
      continue;
    }
    if (!lines_.empty()) lines_.back().push_back(static_cast<char>(b[j]));
  }
}

std::shared_ptr<Device> newDeskoDevice(const std::string& path, std::unique_ptr<HIDDevice> hid) {
  auto dev = std::make_shared<DeskoDevice>(path, std::shared_ptr<HIDDevice>(std::move(hid)));
  // Started after construction is complete, since the tasks use the object at once.
  dev->Start();
  return dev;
}

}  // namespace kestova::driver::devices
