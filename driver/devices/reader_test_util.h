// What the MRZ reader tests share: the devices package's hooks set to a kept
// log, a fake clock, a recording server client and a switchable auto-trigger
// answer, all reset when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "driver/devices/manager.h"
#include "lib/text.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::devices::testing {

// The server side of the readers' two calls. Each call is also written to
// the log, so that a test sees it in order with the readers' own lines.
class RecordingClient final : public DriverClient {
 public:
  struct Read {
    std::string readerID;
    std::vector<std::string> lines;
  };
  lib::Status SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) override {
    if (logging::Logger* log = Log()) log->Info("test: MRZ data", "lines", static_cast<std::int64_t>(lines.size()));
    std::lock_guard g(mu_);
    reads_.push_back({readerID, lines});
    return fail_ ? lib::Status(lib::Error("Driver queue full")) : lib::Status();
  }
  void SendStatusMessage(const std::string& text) override {
    if (logging::Logger* log = Log()) log->Info("test: status", "text", text);
    std::lock_guard g(mu_);
    statuses_.push_back(text);
  }
  std::vector<Read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  std::vector<std::string> statuses() const {
    std::lock_guard g(mu_);
    return statuses_;
  }
  void SetFail(bool fail) {
    std::lock_guard g(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Read> reads_;            // guarded by mu_
  std::vector<std::string> statuses_;  // guarded by mu_
  bool fail_ = false;                  // guarded by mu_
};

// `text` without the console's colour codes.
inline std::string WithoutColours(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    plain.push_back(text[i]);
  }
  return plain;
}

class ReaderFixture : public ::testing::Test {
 protected:
  ReaderFixture() {
    SetLogger(log_.logger.get());
    SetClock(&clock_);
    SetDriverClient(&client_);
    SetAutoTriggerProvider([this](const DeviceType& t) { return t == autoType_ && autoTrigger_.load(); });
  }
  ~ReaderFixture() override {
    SetAutoTriggerProvider(nullptr);
    ForgetDriverClient(&client_);
    SetClock(nullptr);
    SetLogger(nullptr);
  }

  // The log's lines as "[LEVEL] message key=value ...", without the
  // console's colours and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const std::string& raw : log_.out->lines()) {
      const std::string plain = WithoutColours(raw);
      std::size_t at = std::string::npos;
      std::string found;
      for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR"}) {
        const auto pos = plain.find(level);
        if (pos < at) {
          at = pos;
          found = level;
        }
      }
      if (at == std::string::npos) continue;
      out.push_back("[" + found + "] " + std::string(lib::TrimSpace(plain.substr(at + found.size()))));
    }
    return out;
  }
  // The whole log without its colour codes.
  std::string Plain() const { return WithoutColours(log_.text()); }
  ::testing::AssertionResult WaitForText(const std::string& text) const {
    return testutil::WaitUntil([&] { return Plain().find(text) != std::string::npos; })
           << " waiting for " << text << " in\n" << Plain();
  }

  std::string Text() const {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }
  // How often the log holds `text`.
  int Count(const std::string& text) const {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  ::testing::AssertionResult WaitForLog(const std::string& text, int times = 1) const {
    return testutil::WaitUntil([&] { return Count(text) >= times; })
           << " waiting for " << times << " x " << text << " in\n"
           << Text();
  }
  // The log lines that hold any of `marks`, each cut down to the first mark
  // it holds and what follows it.
  std::vector<std::string> Events(const std::vector<std::string>& marks) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      for (const std::string& m : marks) {
        auto pos = line.find(m);
        if (pos == std::string::npos) continue;
        out.emplace_back(lib::TrimSpace(line.substr(pos)));
        break;
      }
    }
    return out;
  }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  RecordingClient client_;
  std::string autoType_;
  std::atomic<bool> autoTrigger_{true};
};

}  // namespace kestova::driver::devices::testing
