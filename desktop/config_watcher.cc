/*
 * Turns file events on "config.json" into reloads of the record and, if needed, a new server
 * connection. An event passes OnChange, which drops those too close to the start, and then
 * handleConfigReload, which lets one reload run at a time and spaces them out. Dropped events are
 * not queued. Neither lock is held while the file is read or the link is rebuilt.
 */
#include "desktop/config_watcher.h"

#include <mutex>

#include "desktop/config.h"
#include "desktop/grpc.h"
#include "filewatch/filewatch.h"
#include "logging/logger.h"

namespace kestova::desktop {

// Holds a plain pointer to the App, which therefore has to outlive the watcher.
struct tConfigWatcher::Impl {
  App* app = nullptr;
  lib::ContextPtr ctx;
  std::unique_ptr<filewatch::FileWatcher> files;

  std::mutex mu;         // the watcher lock: guards the two times below
  lib::Time lastModified;
  lib::Time lastInternalSave;  // the watcher's start: this program never writes the file

  void OnChange();
};

// Members are destroyed in reverse order, so without this reset `mu` would go before `files`,
// while a callback could still lock it.
tConfigWatcher::~tConfigWatcher() { impl_->files.reset(); }

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(App& app, const lib::ContextPtr& ctx) {
  auto watcher = std::unique_ptr<tConfigWatcher>(new tConfigWatcher());
  watcher->impl_ = std::make_unique<tConfigWatcher::Impl>();
  tConfigWatcher::Impl* p = watcher->impl_.get();
  p->app = &app;
  p->ctx = ctx;
  // Set before Start, because OnChange reads it and may run as soon as the watch exists. The
  // callbacks hold the heap address of Impl, which stays the same when the watcher is returned.
  p->lastInternalSave = app.clock->Now();

  filewatch::Handlers h;
  // A completed write or a rename onto the file (an atomic save) is a
  // write; a removal reloads too.
  h.OnChange = [p](filewatch::Change) { p->OnChange(); };
  h.OnError = [p](const lib::Error& err) { p->app->log->Error("Config watcher error", "error", err.message()); };
  h.OnStopped = [p] { p->app->log->Debug("Config watcher: context cancelled, stopping"); };
  auto files = filewatch::FileWatcher::Start(app.dataDir, std::string(clientconfig::kConfigFileName), std::move(h), ctx);
  if (!files.ok()) return files.error();
  p->files = std::move(*files);
  app.log->Info("Config file watcher started", "file", configPath(app));
  return watcher;
}

void tConfigWatcher::Impl::OnChange() {
  const lib::Time now = app->clock->Now();
  {
    std::lock_guard g(mu);
    const lib::Duration since = now.Sub(lastInternalSave);
    // Nothing moves lastInternalSave after the start, so this window applies once: a change 1.5 s
    // after the start is dropped, one at exactly 2 s passes.
    if (since < kOwnSaveWindow) {
      app->log->Debug("Config watcher: change ignored (too soon after save)", "timeSinceLastSave", since);
      return;
    }
    lastModified = now;
  }
  app->log->Info("Config file was modified externally, reloading...", "time", lib::FormatRFC3339(now));
  handleConfigReload(*app, ctx);
}

void handleConfigReload(App& app, const lib::ContextPtr& ctx) {
  {
    std::lock_guard g(app.reloadMu);
    if (app.reloadInProgress) {
      app.log->Debug("Config reload already in progress, skipping duplicate event");
      return;
    }
    // Empty until a first reload has ended. The time counts from the end of a reload, pause
    // included: if one ends at 0.5 s, an event at 1.4 s is skipped and one at 1.5 s passes.
    if (app.lastReload) {
      const lib::Duration since = app.clock->Now().Sub(*app.lastReload);
      if (since < kReloadDebounce) {
        app.log->Debug("Config reload skipped (debouncing)", "timeSinceLastReload", since);
        return;
      }
    }
    app.reloadInProgress = true;
  }
  // Copied before Load replaces the record. A removed file counts as a successful load of the
  // empty record, so an address that was set then compares as changed.
  const clientconfig::tConfig old = app.config.Get();
  if (lib::Status st = Load(app); !st.ok()) {
    app.log->Error("Failed to reload configuration", "error", st.message());
  } else {
    const clientconfig::tConfig now = app.config.Get();
    app.log->Info("Configuration reloaded successfully", "serverURL", now.ServerURL, "validateCert", now.ValidateCert);
    if (now.ServerURL != old.ServerURL || now.ValidateCert != old.ValidateCert) {
      app.log->Info("Server connection parameters changed, reconnecting...", "oldURL", old.ServerURL, "newURL",
                    now.ServerURL, "oldValidateCert", old.ValidateCert, "newValidateCert", now.ValidateCert);
      Link* link = app.link.get();
      if (link) link->grpcShutdown();
      // A cancelled context makes this false, and the link then stays shut down.
      if (app.clock->SleepFor(kReconnectPause, *ctx) && link) {
        // The connection is made on a task, so the reload ends without waiting for the server. The
        // task keeps a plain link pointer; app.tasks has to be waited for before the link is
        // destroyed.
        app.tasks.Go([&app, link] {
          if (lib::Status st = link->grpcInit(); !st.ok()) {
            app.log->Error("Failed to reconnect after config change", "error", st.message());
            return;
          }
          app.log->Info("Successfully reconnected after config change");
        });
      }
    }
  }
  std::lock_guard g(app.reloadMu);
  app.reloadInProgress = false;
  app.lastReload = app.clock->Now();
}

}  // namespace kestova::desktop
