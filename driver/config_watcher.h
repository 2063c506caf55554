// The watch of "config.json" and its reload: an outside change (the
// configuration tool's save, an edit, a removal) reloads the file and, when
// the server address or the certificate setting changed, takes the server
// link down and, 500 ms later on a task of its own, up again. Changes within
// 2 s of the watcher's start or of the driver's own save, and reloads within
// 1 s of the last one, are skipped. All waits go through d.clock.
//
//   auto [ctx, cancel] = lib::WithCancel(lib::Background());
//   auto watcher = startConfigWatcher(d, ctx);     // d.watcher points at it
//   ...
//   cancel();                                       // ends the watch
#pragma once

#include <memory>

#include "driver/driver.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::driver {

inline constexpr lib::Duration kOwnSaveWindow = std::chrono::seconds(2);
inline constexpr lib::Duration kReloadDebounce = std::chrono::seconds(1);
inline constexpr lib::Duration kReconnectPause = std::chrono::milliseconds(500);

class tConfigWatcher {
 public:
  ~tConfigWatcher();  // ends the watch and waits for its task
  // Notes that the driver is about to write the file itself.
  void MarkInternalSave();

 private:
  friend lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(Driver& d, const lib::ContextPtr& ctx);
  friend void handleConfigReload(Driver& d, const lib::ContextPtr& ctx);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

lib::Result<std::unique_ptr<tConfigWatcher>> startConfigWatcher(Driver& d, const lib::ContextPtr& ctx);

// Reloads the file and rebuilds the link on a changed address or
// certificate setting. `ctx` ends the 500 ms pause early (no reconnect then).
void handleConfigReload(Driver& d, const lib::ContextPtr& ctx);

}  // namespace kestova::driver
