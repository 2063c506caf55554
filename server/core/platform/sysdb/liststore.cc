#include "server/core/platform/sysdb/liststore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "lib/format.h"
#include "server/core/platform/sysdb/file_lock.h"

namespace kestova::server {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::optional<SteadyTime> DeadlineAfter(lib::Duration wait) {
  if (wait == kWaitForever) return std::nullopt;
  return std::chrono::steady_clock::now() + std::max(wait, lib::Duration::zero());
}

// The registry's key of a path: absolute and lexically normal, so two
// spellings of one file share its entry.
std::string KeyOf(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

}  // namespace

// The process's list files. Guarded by one mutex; the slow parts of an open
// (the flock wait, LMDB's open) run outside it while the file's entry is
// marked as opening.
class ListStoreRegistry {
 public:
  static ListStoreRegistry& Get() {
    static ListStoreRegistry* r = new ListStoreRegistry();  // lives as long as the process
    return *r;
  }

  lib::Result<ListStorePtr> Open(const std::string& path, ListAccess access, lib::Duration wait,
                                 const StoreOptions& opts);
  void Release(const std::string& key, ListAccess access);
  lib::Status Remove(const std::string& path);
  lib::Status Replace(const std::string& source, const std::string& target, lib::Duration wait);

 private:
  enum class State { kClosed, kOpening, kShared, kExclusive };
  struct Entry {
    State state = State::kClosed;
    int readers = 0;    // read-only handles out (state kShared)
    int interested = 0;  // callers waiting for or holding the file
    int replacing = 0;   // Replace calls waiting for the file; new readers wait behind them
    int lock_fd = -1;
    SystemStorePtr store;
  };

  // Forgets an entry nobody uses. mu_ held.
  void Forget(const std::string& key) {
    auto it = files_.find(key);
    if (it != files_.end() && it->second.interested == 0 && it->second.state == State::kClosed) files_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> files_;  // guarded by mu_
};

lib::Result<ListStorePtr> ListStoreRegistry::Open(const std::string& path, ListAccess access, lib::Duration wait,
                                                  const StoreOptions& opts) {
  const std::optional<SteadyTime> deadline = DeadlineAfter(wait);
  const std::string key = KeyOf(path);
  const bool shared = access == ListAccess::kReadOnly;

  std::unique_lock lock(mu_);
  Entry* e = &files_[key];
  ++e->interested;
  auto give_up = [&](lib::Error err) -> lib::Result<ListStorePtr> {
    --e->interested;
    Forget(key);
    return err;
  };
  auto ready = [&] {
    return e->replacing == 0 && (e->state == State::kClosed || (shared && e->state == State::kShared));
  };
  if (deadline) {
    if (!changed_.wait_until(lock, *deadline, ready)) {
      return give_up(lib::Errorf("%s is in use: %w", path, ErrDatabaseLockTimeout()));
    }
  } else {
    changed_.wait(lock, ready);
  }
  if (e->state == State::kShared) {  // another read-only handle holds the file already
    ++e->readers;
    return ListStorePtr(new ListStore(key, access, e->store));
  }

  e->state = State::kOpening;
  lock.unlock();
  lib::Result<SystemStorePtr> store = lib::Error("not opened");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (shared ? 0 : O_CREAT), 0600);
  if (fd < 0) {
    store = lib::Errorf("open %s: %s", path, ErrnoText(errno));
  } else if (auto st = WaitForFileLock(fd, shared ? LOCK_SH : LOCK_EX, deadline, path); !st.ok()) {
    store = st.error();
  } else {
    store = SystemStore::OpenEnv(path, -1, opts);
  }
  if (!store.ok() && fd >= 0) ::close(fd);  // also releases a lock taken

  lock.lock();
  if (!store.ok()) {
    e->state = State::kClosed;
    changed_.notify_all();
    return give_up(store.error());
  }
  e->lock_fd = fd;
  e->store = *store;
  if (shared) {
    e->state = State::kShared;
    e->readers = 1;
  } else {
    e->state = State::kExclusive;
  }
  changed_.notify_all();  // readers waiting for the open join it
  return ListStorePtr(new ListStore(key, access, e->store));
}

void ListStoreRegistry::Release(const std::string& key, ListAccess access) {
  std::lock_guard lock(mu_);
  auto it = files_.find(key);
  if (it == files_.end()) return;
  Entry& e = it->second;
  --e.interested;
  if (access == ListAccess::kReadOnly && --e.readers > 0) return;
  // The last handle: the environment closes before another open may start.
  if (e.store) e.store->Close();
  e.store.reset();
  if (e.lock_fd >= 0) ::close(e.lock_fd);
  e.lock_fd = -1;
  e.readers = 0;
  e.state = State::kClosed;
  changed_.notify_all();
  Forget(key);
}

lib::Status ListStoreRegistry::Remove(const std::string& path) {
  const std::string key = KeyOf(path);
  std::lock_guard lock(mu_);
  if (auto it = files_.find(key); it != files_.end() && it->second.state != State::kClosed) {
    return lib::Errorf("list file %s is in use", path);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      ::unlink((path + "-lock").c_str());
      return {};
    }
    return lib::Errorf("open %s: %s", path, ErrnoText(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return lib::Errorf("list file %s is in use", path);
  }
  lib::Status st;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) st = lib::Errorf("remove %s: %s", path, ErrnoText(errno));
  if (st.ok() && ::unlink((path + "-lock").c_str()) != 0 && errno != ENOENT) {
    st = lib::Errorf("remove %s-lock: %s", path, ErrnoText(errno));
  }
  ::close(fd);
  return st;
}

lib::Status ListStoreRegistry::Replace(const std::string& source, const std::string& target, lib::Duration wait) {
  const std::optional<SteadyTime> deadline = DeadlineAfter(wait);
  const std::string skey = KeyOf(source);
  const std::string tkey = KeyOf(target);
  std::unique_lock lock(mu_);
  if (auto it = files_.find(skey); it != files_.end() && it->second.state != State::kClosed) {
    return lib::Errorf("list file %s is in use", source);
  }
  Entry* e = &files_[tkey];
  ++e->interested;
  ++e->replacing;
  auto ready = [&] { return e->state == State::kClosed; };
  const bool got = deadline ? changed_.wait_until(lock, *deadline, ready) : (changed_.wait(lock, ready), true);
  --e->replacing;
  if (!got) {
    --e->interested;
    changed_.notify_all();  // readers held back by this call
    Forget(tkey);
    return lib::Errorf("%s is in use: %w", target, ErrDatabaseLockTimeout());
  }
  // Openings of the target wait while it is replaced.
  e->state = State::kOpening;
  lock.unlock();

  lib::Status st;
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) st = lib::Errorf("open %s: %s", target, ErrnoText(errno));
  if (st.ok() && fd >= 0) st = WaitForFileLock(fd, LOCK_EX, deadline, target);
  if (st.ok()) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
      st = lib::Errorf("rename %s: %s", source, ErrnoText(errno));
    } else {
      ::unlink((source + "-lock").c_str());
    }
  }
  if (fd >= 0) ::close(fd);  // also releases the lock on the old file

  lock.lock();
  e->state = State::kClosed;
  --e->interested;
  changed_.notify_all();
  Forget(tkey);
  return st;
}

// ---- ListStore ---------------------------------------------------------------

ListStore::~ListStore() { Close(); }

void ListStore::Close() {
  if (!store_) return;
  store_.reset();
  ListStoreRegistry::Get().Release(path_, access_);
}

lib::Status ListStore::View(const std::function<lib::Status(ReadTxn&)>& fn) {
  if (!store_) return ErrDatabaseNotOpen();
  return store_->View(fn);
}

lib::Status ListStore::Update(const std::function<lib::Status(WriteTxn&)>& fn) {
  if (!store_) return ErrDatabaseNotOpen();
  if (ReadOnly()) return ErrTxNotWritable();
  return store_->Update(fn);
}

lib::Status ListStore::CreateBuckets(const std::vector<std::string>& names) {
  if (!store_) return ErrDatabaseNotOpen();
  if (ReadOnly()) return ErrTxNotWritable();
  return store_->CreateBuckets(names);
}

lib::Result<StoreStats> ListStore::Stats() {
  if (!store_) return ErrDatabaseNotOpen();
  return store_->Stats();
}

StoreOptions ListStoreDefaults() {
  StoreOptions o;
  o.InitialMapSize = std::uint64_t{1} << 30;
  o.MaxMapSize = std::uint64_t{64} << 30;
  o.MaxBuckets = 8;
  return o;
}

lib::Result<ListStorePtr> OpenListStore(const std::string& path, ListAccess access, lib::Duration wait,
                                        const StoreOptions& opts) {
  return ListStoreRegistry::Get().Open(path, access, wait, opts);
}

lib::Status RemoveListStore(const std::string& path) { return ListStoreRegistry::Get().Remove(path); }

lib::Status ReplaceListStore(const std::string& source, const std::string& target, lib::Duration wait) {
  return ListStoreRegistry::Get().Replace(source, target, wait);
}

}  // namespace kestova::server
