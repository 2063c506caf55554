// Helpers of the driver's tests against the real device link.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::testing {

// A loopback port that nothing listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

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
