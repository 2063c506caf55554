// The process entry of Kestova-Desktop: the start-up order (console logger,
// flags, single-instance lock, data folder, crash handler, performance log,
// device id, configuration, full logger) and the application run.
//
//   int main(int argc, char** argv) { return desktop::RunMain(argc, argv, {}); }
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <signal.h>

#include "desktop/app.h"
#include "lib/context.h"
#include "lib/error.h"

namespace kestova::desktop {

// The performance log's seam: started with the data folder, its buffer of
// 100 events and a flush every 5 s; the returned function closes it.
using PerfLogStarter = std::function<lib::Result<std::function<lib::Status()>>(const std::string& dataDir)>;

struct EntryOptions {
  PerfLogStarter StartPerfLog;  // none: the perflog module
  // The application shell; none: the headless one.
  std::function<std::unique_ptr<Shell>(App&)> NewShell;
  // Runs the application on a window toolkit and gives the exit code; none
  // when no display is available (the headless shell then runs).
  std::function<std::optional<int>(App&, const sigset_t& stopSignals)> RunToolkit;
};

int RunMain(int argc, char** argv, EntryOptions opts);

// The shell without a window toolkit: no windows (page events are dropped,
// exports run directly), notifications and views go to the log, and the
// server's "QUIT" ends the run like a stop signal.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(App& app) : app_(app) {}
  lib::Status windowTransactionShow(bool show, const std::string& view) override;
  bool windowTransactionClosingGet() override { return false; }
  bool windowTransactionExists() override { return false; }
  void emitTransactionEvent(const std::string&, const EventData&) override {}
  void updateTrayTooltip() override {}
  void showSystemNotification(const std::string& title, const std::string& text) override;
  // Sends the process SIGTERM, which the run waits for; does not wait.
  void quitApplication() override;
  std::pair<int, int> screenSize() override { return {0, 0}; }

 private:
  App& app_;
};

// What every shell's run starts before its loop and ends after it: the
// server link, the loopback API that each configuration (re)starts, the root context with the configuration watcher under it,
// and, with a server address, the first connection on a task. The
// destructor cancels the context, stops the watcher, waits for the tasks
// and shuts the link down.
class APIServer;

class AppRun {
 public:
  AppRun(App& app, Shell& shell);
  ~AppRun();
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

 private:
  App& app_;
  lib::CancelFunc cancel_;
  std::unique_ptr<tConfigWatcher> watcher_;
  std::unique_ptr<APIServer> api_;
};

// Runs the application with `shell` until a stop signal of `stopSignals`
// or "QUIT": the configuration watcher and, with a server address, the
// server link.
void appInit(App& app, Shell& shell, const sigset_t& stopSignals);

}  // namespace kestova::desktop
