// List store files: the check lists' LMDB files (the Czech invalid-document
// lists, the sanctions index, the manual stoplists), each opened through one
// process-wide registry as read-only or read-write handles.
//
//   auto h = server::OpenListStore(dir + "/passports.db", server::ListAccess::kReadWrite,
//                                  std::chrono::seconds(5));
//   if (!h.ok()) return lib::Errorf("failed to open BoltDB: %w", h.error());
//   (*h)->CreateBuckets({"passports"});
//   (*h)->Update([](server::WriteTxn& txn) -> lib::Status { ... });
//   h->reset();   // the last handle closes the file
//
// A file has one lock, shared by read-only handles and taken alone by a
// read-write one: inside the process a shared/exclusive state per file,
// across processes flock(2) on one descriptor per file (LOCK_SH while
// read-only handles are out, LOCK_EX for a read-write one). An open waits
// for both up to its `wait` (kWaitForever: no limit) and then fails with an
// error wrapping ErrDatabaseLockTimeout.
//
// All handles of one file share one LMDB environment (MDB_NOSUBDIR,
// MDB_NOTLS, no MDB_WRITEMAP, so the file is as large as its content); it is
// opened with the first handle and closed with the last, so a removed or
// replaced file is never read through an old map. Transactions, buckets and
// map growth are those of SystemStore (store.h), whose rules hold here.
//
// A read-only open of a missing file fails and creates nothing; a read-write
// open creates the file (mode 0600).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "server/core/platform/sysdb/store.h"

namespace kestova::server {

enum class ListAccess { kReadOnly, kReadWrite };

// An open's wait without limit.
inline constexpr lib::Duration kWaitForever = lib::Duration::max();

class ListStoreRegistry;

// One handle of a list file. Not copyable; the file's lock is released when
// the last handle of the file is destroyed or closed.
class ListStore {
 public:
  ~ListStore();
  ListStore(const ListStore&) = delete;
  ListStore& operator=(const ListStore&) = delete;

  bool ReadOnly() const { return access_ == ListAccess::kReadOnly; }
  const std::string& Path() const { return path_; }

  lib::Status View(const std::function<lib::Status(ReadTxn&)>& fn);
  // Read-write handles only (else ErrTxNotWritable); see SystemStore::Update.
  lib::Status Update(const std::function<lib::Status(WriteTxn&)>& fn);
  // Read-write handles only; see SystemStore::CreateBuckets.
  lib::Status CreateBuckets(const std::vector<std::string>& names);
  lib::Result<StoreStats> Stats();

  // Gives the handle back before its destruction; later transactions fail
  // with ErrDatabaseNotOpen. A second call does nothing.
  void Close();

 private:
  friend class ListStoreRegistry;
  ListStore(std::string path, ListAccess access, SystemStorePtr store)
      : path_(std::move(path)), access_(access), store_(std::move(store)) {}

  const std::string path_;  // the registry's key
  const ListAccess access_;
  SystemStorePtr store_;  // null once closed
};

using ListStorePtr = std::unique_ptr<ListStore>;

// The map sizes of list files: 1 GiB of address space to start (a rebuild
// holds the old and the new copy of a list), growing to 64 GiB.
StoreOptions ListStoreDefaults();

lib::Result<ListStorePtr> OpenListStore(const std::string& path, ListAccess access, lib::Duration wait,
                                        const StoreOptions& opts = ListStoreDefaults());

// Deletes a list file with its "-lock" file. Refused with "list file %s is
// in use" while a handle of it is out in this process or another process
// holds its lock; a missing file is no error.
lib::Status RemoveListStore(const std::string& path);

// Renames the list file `source` over `target` (its "-lock" file removed)
// while `target` is held alone: its handles in this process are waited
// for, openings of it wait meanwhile, and another process's lock on it is
// waited for through flock; new read-only openings wait behind a waiting
// replacement, so that a stream of checks cannot hold it off. `source` must
// have no handle out. Errors:
// "%s is in use: %w" (ErrDatabaseLockTimeout) after `wait`, "list file %s is
// in use" for `source`, "rename %s: %s".
lib::Status ReplaceListStore(const std::string& source, const std::string& target, lib::Duration wait);

}  // namespace kestova::server
