// The driver's service run: `Start` launches `run` on a background task,
// `Stop` closes the exit signal once and returns at once; `Wait` waits for
// `run`'s stop sequence. RunService is the service layer: Start, then the
// stop request (SIGINT or SIGTERM, in a console and under systemd alike),
// then Stop and Wait.
//
//   driver::program prog(d);
//   lib::Status st = driver::RunService(prog, servicectl::BlockStopSignals());
#pragma once

#include <signal.h>

#include <mutex>
#include <thread>

#include "driver/driver.h"
#include "lib/context.h"
#include "lib/error.h"

namespace kestova::driver {

class program {
 public:
  explicit program(Driver& d) : d_(d) {}
  ~program();  // waits for run

  lib::Status Start();
  lib::Status Stop();
  // Waits until run has ended.
  void Wait();

 private:
  void run(lib::ContextPtr exit);

  Driver& d_;
  std::mutex mu_;
  lib::ContextPtr exit_;       // guarded by mu_; the exit signal
  lib::CancelFunc closeExit_;  // guarded by mu_
  bool exitClosed_ = false;    // guarded by mu_; the once-guard
  std::thread task_;
};

lib::Status RunService(program& prog, const sigset_t& stop_signals);

}  // namespace kestova::driver
