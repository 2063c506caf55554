/*
 * Keeps session records in one bucket of the system database, each under the SHA-256 of its
 * session id. Reading, saving and deleting one session take the plain id and hash it here, while
 * iterating and batch deletion work with keys as they are stored. Reads and deletions treat a
 * missing bucket as one without sessions, but a save fails without it.
 */
#include "server/core/admin/sessions/session_db.h"

#include "lib/format.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "sslutil/sslutil.h"

namespace kestova::server {

namespace {

// The sessions bucket, or none when the file has no such bucket.
lib::Result<std::optional<Bucket>> FindSessionsBucket(ReadTxn& txn) {
  // The names are searched first so that a missing bucket gives an empty optional, while an error
  // from getBucket still reaches the caller as an error.
  for (const std::string& name : txn.BucketNames()) {
    if (name == kSessionsBucket) {
      auto bucket = getBucket(txn, kSessionsBucket);
      if (!bucket.ok()) return bucket.error();
      return std::optional<Bucket>(std::move(*bucket));
    }
  }
  return std::optional<Bucket>();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

lib::Result<std::string> SessionKey(std::string_view id) {
  std::optional<std::string> key = sslutil::SHA256Hex(id);
  if (!key) return lib::Errorf("hashing session id: %s", sslutil::OpenSSLError("digest failed"));
  return *std::move(key);
}

bool IsPlainSessionID(std::string_view key) {
  // 32 hex digits and four dashes make 36 characters, so a 64-digit key from SessionKey is turned
  // down here.
  if (key.size() != 36) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? key[i] != '-' : !IsHex(key[i])) return false;
  }
  return true;
}

// An error means that the lookup failed; an empty optional means that it worked and found no
// bucket or no value.
lib::Result<std::optional<std::string>> SessionGet(const tSystemDatabase& db, std::string_view id) {
  auto key = SessionKey(id);
  if (!key.ok()) return key.error();
  std::optional<std::string> out;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    auto value = (*bucket)->Get(*key);
    if (!value.ok()) return value.error();
    out = std::move(*value);
    return {};
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Status SessionSet(tSystemDatabase& db, std::string_view id, std::string_view bytes) {
  auto key = SessionKey(id);
  if (!key.ok()) return lib::Errorf("saving session to database: %w", key.error());
  lib::Status st = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kSessionsBucket);
    if (!bucket.ok()) return bucket.error();
    return bucket->Put(*key, bytes);
  });
  if (!st.ok()) return lib::Errorf("saving session to database: %w", st.error());
  return {};
}

lib::Status SessionDelete(tSystemDatabase& db, std::string_view id) {
  auto key = SessionKey(id);
  if (!key.ok()) return key.error();
  // The key is already hashed and SessionBatchDelete uses it unchanged.
  return SessionBatchDelete(db, {*std::move(key)});
}

lib::Status SessionForEach(const tSystemDatabase& db,
                           const std::function<lib::Status(std::string_view key, std::string_view bytes)>& fn) {
  return db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    // fn receives stored keys, which fit SessionBatchDelete. SessionDelete would hash them again
    // and look for the wrong record.
    return (*bucket)->ForEach(fn);
  });
}

lib::Status SessionBatchDelete(tSystemDatabase& db, const std::vector<std::string>& keys) {
  // Without keys no write transaction is started.
  if (keys.empty()) return {};
  return db.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = FindSessionsBucket(txn);
    if (!bucket.ok()) return bucket.error();
    if (!bucket->has_value()) return {};
    for (const std::string& key : keys) {
      if (lib::Status st = (*bucket)->Delete(key); !st.ok()) return st;
    }
    return {};
  });
}

}  // namespace kestova::server
