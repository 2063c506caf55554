/*
 * Turns changes of config.json into reloads and, where needed, into a new server link. The file
 * watcher's task calls Impl::OnChange, which drops the driver's own saves and passes the rest to
 * handleConfigReload on that same task. The reload runs under two separate locks that are not held
 * together: mu for the save marks and reloadMu for the progress flag and the end time. The Driver
 * must outlive the watcher, which keeps a plain pointer to it.
 */
#include "driver/config_watcher.h"

#include <mutex>

#include "driver/config.h"
#include "driver/link.h"
#include "filewatch/filewatch.h"
#include "lib/time.h"
#include "logging/logger.h"

namespace kestova::driver {

struct tConfigWatcher::Impl {
  Driver* d = nullptr;
  lib::ContextPtr ctx;
  std::unique_ptr<filewatch::FileWatcher> files;

  std::mutex mu;  // the watcher lock: guards the four fields below
  bool isModified = false;
  lib::Time lastModified;
  lib::Time lastInternalSave;
  bool ignoreNextChange = false;

  void OnChange();
};

tConfigWatcher::~tConfigWatcher() {
  tConfigWatcher* self = this;
  // Clears the pointer only if it still names this watcher, so another one registered since stays
  // in place.
  impl_->d->watcher.compare_exchange_strong(self, nullptr);
  // Must happen here: members are destroyed in reverse order, so mu and the fields after it would
  // be gone before files while a callback could still use them.
  impl_->files.reset();  // joins the watch task
}

void tConfigWatcher::MarkInternalSave() {
  std::lock_guard g(impl_->mu);
  // Used up by the next change, however late that comes.
  impl_->ignoreNextChange = true;
  impl_->lastInternalSave = impl_->d->clock->Now();
}

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(Driver& d, const lib::ContextPtr& ctx) {
  auto watcher = std::unique_ptr<tConfigWatcher>(new tConfigWatcher());
  watcher->impl_ = std::make_unique<tConfigWatcher::Impl>();
  tConfigWatcher::Impl* p = watcher->impl_.get();
  p->d = &d;
  p->ctx = ctx;
  p->lastInternalSave = d.clock->Now();
  // Registered before the watch starts, so a reload from the very first event already finds it.
  d.watcher.store(watcher.get());

  // The handlers keep the address of Impl, which stays the same when the owning unique_ptr is
  // moved to the caller.
  filewatch::Handlers h;
  // A write is a completed write or a rename onto the file (the
  // configuration tool saves by rename); a removal reloads too.
  h.OnChange = [p](filewatch::Change) { p->OnChange(); };
  h.OnError = [p](const lib::Error& err) { p->d->log->Error("Config watcher error", "error", err.message()); };
  h.OnStopped = [p] { p->d->log->Debug("Config watcher: context cancelled, stopping"); };
  auto files = filewatch::FileWatcher::Start(d.dataDir, std::string(clientconfig::kConfigFileName), std::move(h), ctx);
  if (!files.ok()) {
    d.watcher.store(nullptr);
    return files.error();
  }
  p->files = std::move(*files);
  d.log->Info("Config file watcher started", "file", configPath(d));
  return watcher;
}

void tConfigWatcher::Impl::OnChange() {
  {
    // The block ends before the reload, which locks mu again; holding it across that call would
    // deadlock.
    std::lock_guard g(mu);
    if (ignoreNextChange) {
      ignoreNextChange = false;
      d->log->Debug("Config watcher: change ignored (own save)");
      return;
    }
    const lib::Time now = d->clock->Now();
    const lib::Duration since = now.Sub(lastInternalSave);
    if (since < kOwnSaveWindow) {
      d->log->Debug("Config watcher: change ignored (too soon after save)", "timeSinceLastSave", since);
      return;
    }
    isModified = true;
    lastModified = now;
  }
  d->log->Info("Config file was modified externally, reloading...", "time", lib::FormatRFC3339(d->clock->Now()));
  handleConfigReload(*d, ctx);
}

void handleConfigReload(Driver& d, const lib::ContextPtr& ctx) {
  {
    std::lock_guard g(d.reloadMu);
    if (d.reloadInProgress) {
      d.log->Debug("Config reload already in progress, skipping duplicate event");
      return;
    }
    if (d.lastReload) {
      const lib::Duration since = d.clock->Now().Sub(*d.lastReload);
      if (since < kReloadDebounce) {
        d.log->Debug("Config reload skipped (debouncing)", "timeSinceLastReload", since);
        return;
      }
    }
    // Set under reloadMu but held as a flag, so the lock is free during the load and the pause.
    d.reloadInProgress = true;
  }
  // Taken before Load overwrites the configuration; the comparison below needs both.
  const clientconfig::tConfig old = d.config.Get();
  if (lib::Status st = Load(d); !st.ok()) {
    d.log->Error("Failed to reload configuration", "error", st.message());
  } else {
    if (tConfigWatcher* w = d.watcher.load()) {
      std::lock_guard g(w->impl_->mu);
      w->impl_->isModified = false;
    }
    const clientconfig::tConfig now = d.config.Get();
    d.log->Info("Configuration reloaded successfully", "serverURL", now.ServerURL, "validateCert", now.ValidateCert);
    if (now.ServerURL != old.ServerURL || now.ValidateCert != old.ValidateCert) {
      d.log->Info("Server connection parameters changed, reconnecting...", "oldURL", old.ServerURL, "newURL",
                  now.ServerURL, "oldValidateCert", old.ValidateCert, "newValidateCert", now.ValidateCert);
      grpcDisconnect(d);
      // False means ctx ended the pause, and the link then stays down.
      if (d.clock->SleepFor(kReconnectPause, *ctx)) {
        d.tasks.Go([&d] {
          if (lib::Status st = grpcInit(d); !st.ok()) {
            d.log->Error("Failed to reconnect after config change", "error", st.message());
            return;
          }
          d.log->Info("Successfully reconnected after config change");
          linkEstablished(d);
        });
      }
    }
  }
  std::lock_guard g(d.reloadMu);
  d.reloadInProgress = false;
  // Counted from the end, pause included, and also after a failed load.
  d.lastReload = d.clock->Now();
}

}  // namespace kestova::driver
