// A watcher of one file name in one folder (inotify on the folder, so that a
// file replaced by rename is still seen). A completed write (IN_CLOSE_WRITE)
// and a rename onto the name (IN_MOVED_TO) are a write; a deletion
// (IN_DELETE) and a rename away (IN_MOVED_FROM) a removal. Creation,
// modification in progress and attribute changes are not reported, nor is
// any other name in the folder (names compare exactly, letter case counts).
//
//   filewatch::Handlers h;
//   h.OnChange = [&](filewatch::Change c) { ... reload ... };   // on the watcher's thread
//   h.OnError = [&](const lib::Error& e) { log->Error("Config watcher error", "error", e); };
//   auto w = filewatch::FileWatcher::Start(dir, "config.json", std::move(h), ctx);
//   if (!w.ok()) ... "failed to create file watcher: ..." / "failed to watch directory ..."
//   ... cancelling ctx or destroying *w ends the watch (OnStopped runs for a cancelled ctx)
//
// The handlers run one at a time on the watcher's own thread; events that
// arrive meanwhile wait in the kernel's queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace kestova::filewatch {

enum class Change { kWrite, kRemoval };

struct Handlers {
  std::function<void(Change)> OnChange;
  // A failed poll or read, or a lost event (queue overflow); the watch goes on
  // after a failed read or an overflow and ends after a failed poll.
  std::function<void(const lib::Error&)> OnError;
  // The watch ended because its context ended (not called on destruction).
  std::function<void()> OnStopped;
};

class FileWatcher {
 public:
  static lib::Result<std::unique_ptr<FileWatcher>> Start(std::string dir, std::string name, Handlers handlers,
                                                         const lib::ContextPtr& ctx);
  // Ends the watch and waits for its thread (not from inside a handler).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  struct Impl;
  FileWatcher() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::filewatch
