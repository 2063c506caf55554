// The watch of "config.json" and its reload: an outside change (a write or
// a rename onto the file, or its removal) reloads the record and, when the
// server address or the certificate setting changed, shuts the server link
// down, waits 500 ms and sets it up again on a task of its own. Changes
// within 2 s of the watcher's start and reloads within 1 s of the last one
// are skipped. All waits go through app.clock.
//
//   auto [ctx, cancel] = lib::WithCancel(lib::Background());
//   auto watcher = startConfigWatcher(app, ctx);
//   if (!watcher.ok()) log->Warn("Failed to start config file watcher", ...);
//   ...
//   cancel();                                        // ends the watch
#pragma once

#include <memory>

#include "desktop/app.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::desktop {

inline constexpr lib::Duration kOwnSaveWindow = std::chrono::seconds(2);
inline constexpr lib::Duration kReloadDebounce = std::chrono::seconds(1);
inline constexpr lib::Duration kReconnectPause = std::chrono::milliseconds(500);

class tConfigWatcher {
 public:
  ~tConfigWatcher();  // ends the watch and waits for its task

 private:
  friend lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(App& app, const lib::ContextPtr& ctx);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(App& app, const lib::ContextPtr& ctx);

// Reloads the file and rebuilds the link on a changed address or
// certificate setting. `ctx` ends the 500 ms pause early (no reconnect then).
void handleConfigReload(App& app, const lib::ContextPtr& ctx);

}  // namespace kestova::desktop
