/*
 * Runs `openssl s_server` as a child process for as long as the object lives. The constructor
 * tries up to five ports, and the destructor stops the server that came up.
 */
#include "testutil/openssl_server.h"

#include <csignal>

#include "testutil/port.h"
#include "testutil/wait.h"

namespace kestova::testutil {

OpenSSLServer::OpenSSLServer(const std::string& dir, std::vector<std::string> args) {
  // A port another test process took between the pick and the bind: pick again.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<Process>(argv, std::vector<std::string>{}, dir + "/s_server" + std::to_string(attempt));
    // The server prints ACCEPT once it listens. An early exit, as when the port is taken, also
    // ends the wait, so the last check tells the two apart.
    ready_ = proc_->ok() && WaitUntil([&] { return proc_->out().find("ACCEPT") != std::string::npos || !proc_->Running(); },
                                      std::chrono::seconds(10)) &&
             proc_->Running();
    if (!ready_) {
      proc_->Signal(SIGTERM);
      proc_->Wait();
    }
  }
}

OpenSSLServer::~OpenSSLServer() {
  // Failed attempts were already stopped and waited for in the constructor.
  if (proc_ && ready_) {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

std::string OpenSSLServer::URL(const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port_) + target;
}

}  // namespace kestova::testutil
