// Helpers of the program's tests: messages of captured consoles,
// ordered-subsequence checks and a record of the fake components' calls.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::testing_util {

// The messages of console lines (the text between the bright-white colour
// code and the reset).
inline std::vector<std::string> ConsoleMessages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find("\x1b[97m", pos)) != std::string::npos) {
    pos += 5;
    const std::size_t end = text.find("\x1b[0m", pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end;
  }
  return out;
}

// Whether `want` occurs in `lines` in this order (other lines in between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const std::string& w : want) {
    while (i < lines.size() && lines[i] != w) ++i;
    if (i == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\" in:" << all;
    }
    ++i;
  }
  return ::testing::AssertionSuccess();
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Calls of the fake components, in order.
class Events {
 public:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    added_.notify_all();
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `e` has been added (the limit only ends a broken build's
  // wait); fails with the events seen so far.
  ::testing::AssertionResult WaitFor(const std::string& e,
                                     std::chrono::milliseconds limit = testutil::kWaitLimit) const {
    std::unique_lock lock(mu_);
    const auto seen = [&] {
      for (const auto& x : events_) {
        if (x == e) return true;
      }
      return false;
    };
    if (added_.wait_for(lock, limit, seen)) return ::testing::AssertionSuccess();
    std::string all;
    for (const auto& x : events_) all += "\n  " + x;
    return ::testing::AssertionFailure() << "no event \"" << e << "\" in:" << all;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> events_;
};

// Open file descriptors of this process.
inline int OpenFDs() {
  int n = 0;
  if (auto* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace kestova::server::testing_util
