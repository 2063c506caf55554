// scepserver of Debian's "scep" package on loopback, its CA made afresh
// in a temporary depot, with the challenge password "s3cret".
//
//   testing::SCEPServer server;
//   ASSERT_TRUE(server.error().empty()) << server.error();
//   auto c = scep::NewClient({.ServerURL = server.URL(), .ChallengePassword = "s3cret"});
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "httpclient/httpclient.h"
#include "testutil/port.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::scep::testing {

// The constructor does all the work: it runs the init command to its end, then starts the server
// on the same depot and polls it until GetCACaps answers 200. It throws nothing on a failed start
// but leaves a text in error_, so callers check error() before they use URL().
class SCEPServer {
 public:
  SCEPServer() {
    testutil::Process init({"scepserver", "ca", "-init", "-depot", dir_.Path("depot"), "-keySize", "2048", "-years", "1"},
                           {}, dir_.Path("init"));
    // The server below reads the depot that this command fills. Returning here leaves server_
    // null, so the destructor has nothing to stop.
    if (!init.ok() || init.Wait() != 0) {
      error_ = "scepserver ca -init failed: " + init.err();
      return;
    }
    // Another test process may bind the picked port first: pick again.
    httpclient::Client probe({.Timeout = std::chrono::seconds(2), .Proxy = httpclient::ProxyMode::kNone});
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testutil::FreePort();
      server_ = std::make_unique<testutil::Process>(
          std::vector<std::string>{"scepserver", "-depot", dir_.Path("depot"), "-port", std::to_string(port_),
                                   "-challenge", "s3cret", "-allowrenew", "0"},
          std::vector<std::string>{}, dir_.Path("server"));
      bool taken = false;
      const bool up = testutil::WaitUntil([&] {
        // Looked at before the probe, because whatever holds the port could answer in this
        // server's place. Returning true ends the wait at once instead of after 30 seconds.
        if (server_->err().find("address already in use") != std::string::npos) {
          taken = true;
          return true;
        }
        auto res = probe.Do(lib::Background(), {.URL = URL() + "?operation=GetCACaps"});
        return res.ok() && res->Status == 200;
      }, std::chrono::seconds(30));
      if (up && !taken) return;
      // A new port helps only against a taken one; after a plain timeout the loop gives up.
      if (!taken) break;
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    error_ = "scepserver did not start: " + server_->err();
  }
  ~SCEPServer() {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scep"; }
  const std::string& error() const { return error_; }

 private:
  // Declared before server_ and so destroyed after it: the depot and the output files outlast the
  // process that uses them.
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::Process> server_;
  std::string error_;
};

}  // namespace kestova::server::scep::testing
