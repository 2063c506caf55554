/*
 * Watches a folder through inotify on a dedicated thread and passes on changes to one file name.
 * Start sets up the inotify descriptor and a wake pipe, then launches Run, which blocks in poll on
 * both. Context cancellation and the destructor both stop the thread by writing to the pipe. The
 * thread works on a raw Impl pointer, so it must be joined before Impl is freed.
 */
#include "filewatch/filewatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::filewatch {

struct FileWatcher::Impl {
  std::string dir;
  std::string name;
  Handlers handlers;
  lib::ContextPtr ctx;
  std::uint64_t ctx_hook = 0;
  int inotify_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::thread task;

  // Descriptors start at -1, so this also cleans up when Start returns early with only some of
  // them open.
  ~Impl() {
    for (int fd : {inotify_fd, wake_pipe[0], wake_pipe[1]})
      if (fd >= 0) ::close(fd);
  }
  // Run never reads this byte, so the pipe stays readable and a stop request cannot be lost, even
  // if it comes before the thread first polls. A full pipe makes the write fail harmlessly, since
  // it is readable already.
  void Wake() {
    char c = 'x';
    [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &c, 1);
  }
  void Error(const lib::Error& err) {
    if (handlers.OnError) handlers.OnError(err);
  }
  void Run();
};

lib::Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::string dir, std::string name, Handlers handlers,
                                                             const lib::ContextPtr& ctx) {
  auto impl = std::make_unique<Impl>();
  impl->dir = std::move(dir);
  impl->name = std::move(name);
  impl->handlers = std::move(handlers);
  impl->ctx = ctx;
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return lib::Errorf("failed to create file watcher: %w", lib::SysError("inotify_init1", "", errno));
  }
  if (::pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return lib::Errorf("failed to create file watcher: %w", lib::SysError("pipe", "", errno));
  }
  if (::inotify_add_watch(impl->inotify_fd, impl->dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    return lib::Errorf("failed to watch directory %s: %w", impl->dir, lib::SysError("inotify_add_watch", impl->dir, errno));
  }
  auto watcher = std::unique_ptr<FileWatcher>(new FileWatcher());
  // The Impl object stays at this address when its unique_ptr moves into the watcher, so the hook
  // and the thread may keep p.
  Impl* p = impl.get();
  watcher->impl_ = std::move(impl);
  if (p->ctx) p->ctx_hook = p->ctx->OnDone([p] { p->Wake(); });
  p->task = std::thread([p] { p->Run(); });
  return watcher;
}

FileWatcher::~FileWatcher() {
  if (!impl_) return;
  // The hook holds the raw Impl pointer, so it is withdrawn before Impl goes away.
  if (impl_->ctx) impl_->ctx->RemoveOnDone(impl_->ctx_hook);
  impl_->Wake();
  if (impl_->task.joinable()) impl_->task.join();
}

void FileWatcher::Impl::Run() {
  alignas(struct inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Error(lib::SysError("poll", dir, errno));
      return;
    }
    if (fds[1].revents != 0) {
      // On destruction the pipe is readable too, but the context has not ended, so OnStopped is
      // skipped.
      if (ctx && ctx->Done() && handlers.OnStopped) handlers.OnStopped();
      return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      Error(lib::SysError("read", dir, errno));
      continue;
    }
    for (char* ptr = buf; ptr < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(ptr);
      // Advances before the checks, because each continue below relies on ptr already being at the
      // next event.
      ptr += sizeof(struct inotify_event) + ev->len;
      // An overflow event carries no name, so it must be caught before the name filter drops it.
      if (ev->mask & IN_Q_OVERFLOW) {
        Error(lib::Error("event queue overflow"));
        continue;
      }
      if (ev->len == 0 || std::string_view(ev->name) != name) continue;
      const bool write = (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
      const bool removal = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      if (!write && !removal) continue;
      if (handlers.OnChange) handlers.OnChange(write ? Change::kWrite : Change::kRemoval);
      // A handler may take long; a stop request that came meanwhile wins over
      // the events still in this buffer.
      pollfd wake = {wake_pipe[0], POLLIN, 0};
      // The break leads back to the outer poll, which sees the unread byte and ends the thread.
      if (::poll(&wake, 1, 0) > 0) break;
    }
  }
}

}  // namespace kestova::filewatch
