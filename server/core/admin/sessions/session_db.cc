#include "server/core/admin/sessions/session_db.h"

#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

namespace {

// The sessions bucket, or none when the file has no such bucket.
lib::Result<std::optional<Bucket>> FindSessionsBucket(ReadTxn& txn) {
  for (const std::string& name : txn.BucketNames()) {
    if (name == kSessionsBucket) {
      auto bucket = getBucket(txn, kSessionsBucket);
      if (!bucket.ok()) return bucket.error();
      return std::optional<Bucket>(std::move(*bucket));
    }
  }
  return std::optional<Bucket>();
}

}  // namespace

lib::Result<std::optional<std::string>> SessionGet(const tSystemDatabase& db, std::string_view id) {
  std::optional<std::string> out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    auto value = (*bucket)->Get(id);
    if (!value.ok()) return value.error();
    out = std::move(*value);
    return {};
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status SessionSet(tSystemDatabase& db, std::string_view id, std::string_view bytes) {
  lib::Status st = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSessionsBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->Put(id, bytes);
  });
  if (!st.ok()) return lib::Errorf("saving session to database: %w", st.error());
  return {};
}

lib::Status SessionDelete(tSystemDatabase& db, std::string_view id) {
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    return (*bucket)->Delete(id);
  });
}

lib::Status SessionForEach(const tSystemDatabase& db,
                           const std::function<lib::Status(std::string_view id, std::string_view bytes)>& fn) {
  return db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    return (*bucket)->ForEach(fn);
  });
}

lib::Status SessionBatchDelete(tSystemDatabase& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    for (const std::string& id : ids) {
      if (lib::Status st = (*bucket)->Delete(id); !st.ok()) return st;
    }
    return {};
  });
}

}  // namespace kestova::server
