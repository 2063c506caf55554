// Helpers of the driver's tests against the real device link.
#pragma once

#include <chrono>
#include <string>

#include "testutil/port.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::testing {

using testutil::FreePort;

// How often `text` stands in `content`.
inline int Occurrences(const std::string& content, const std::string& text) {
  int found = 0;
  for (auto pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1)) ++found;
  return found;
}

// Waits until the file at `path` holds `text` `times` times; the bound only
// keeps a broken build from hanging.
inline ::testing::AssertionResult WaitForText(const std::string& path, const std::string& text, int times = 1) {
  return testutil::WaitUntil([&] { return Occurrences(testutil::ReadFile(path), text) >= times; },
                             std::chrono::seconds(60))
         << " waiting for " << times << " x \"" << text << "\" in " << path << ":\n"
         << testutil::ReadFile(path);
}

}  // namespace kestova::driver::testing
