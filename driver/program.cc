/*
 * Carries one run of the driver from start to shutdown. Start hands a fresh exit context to a
 * thread that brings up the config watcher, the device manager and, when a server URL is set, the
 * link, and then blocks on that context. Stop only cancels it; the thread itself takes everything
 * down, and Wait joins it.
 */
#include "driver/program.h"

#include "driver/config_watcher.h"
#include "driver/link.h"
#include "logging/logger.h"
#include "servicectl/systemd.h"

namespace kestova::driver {

// A joinable std::thread must not be destroyed, so the run is joined here; this blocks until Stop
// has been called.
program::~program() { Wait(); }

lib::Status program::Start() {
  Wait();  // a previous run has ended
  lib::ContextPtr exit;
  {
    std::lock_guard g(mu_);
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    exit_ = ctx;
    closeExit_ = cancel;
    exitClosed_ = false;
    exit = exit_;
  }
  task_ = std::thread([this, exit] { run(exit); });
  return {};
}

lib::Status program::Stop() {
  d_.log->Info("Stopping service...");
  {
    std::lock_guard g(mu_);
    // False before the first Start and on a repeated Stop, so the signal goes out once per run.
    if (exit_ && !exitClosed_) {
      exitClosed_ = true;
      closeExit_();
      d_.log->Info("Shutdown signal sent");
    }
  }
  d_.log->Info("Service stopped successfully");
  return {};
}

void program::Wait() {
  if (task_.joinable()) task_.join();
}

void program::run(lib::ContextPtr exit) {
  Driver& d = d_;
  d.log->Info("Starting Kestova Desktop Driver...");
  auto [watch_ctx, cancel_watch] = lib::WithCancel(lib::Background());
  auto watcher = startConfigWatcher(d, watch_ctx);
  if (!watcher.ok()) {
    d.log->Warn("Failed to start config file watcher", "error", watcher.error().message());
  } else {
    d.log->Info("Config file watcher started");
  }
  if (lib::Status st = d.manager->Start(); !st.ok()) {
    d.log->Error("Failed to start device manager", "error", st.message());
    cancel_watch();
    // The service stays up, idle, until it is stopped.
    exit->Wait();
    return;
  }
  d.log->Info("Device Manager started");

  if (!d.config.Get().ServerURL.empty()) {
    // A failed set-up does not end the run: the devices stay up without a server.
    if (lib::Status st = grpcInit(d); !st.ok()) {
      d.log->Error("Failed to initialize gRPC", "error", st.message());
      d.log->Warn("Continuing without gRPC connection...");
    } else {
      d.log->Info("gRPC initialized successfully");
      linkEstablished(d);
    }
  } else {
    d.log->Debug("Server URL not configured, skipping gRPC initialization");
  }

  exit->Wait();

  d.log->Info("Received shutdown signal, stopping services...");
  (void)d.manager->Stop();
  d.log->Debug("Device Manager stopped");
  d.acuant->Stop();
  d.log->Debug("Acuant Manager stopped");
  d.log->Debug("Driver stopped");
  // The watch ends before the link goes down, so that no reconnect can
  // bring it up again behind the stop.
  cancel_watch();
  if (watcher.ok()) watcher->reset();  // waits for the watch task
  d.tasks.Wait();
  // Read only after the watcher and the tasks have ended, since a reconnect could still change
  // linkUp before that.
  if (d.linkUp) grpcDisconnect(d);
}

lib::Status RunService(program& prog, const sigset_t& stop_signals) {
  if (lib::Status st = prog.Start(); !st.ok()) return st;
  servicectl::WaitForStopSignal(stop_signals);
  lib::Status st = prog.Stop();
  prog.Wait();
  return st;
}

}  // namespace kestova::driver
