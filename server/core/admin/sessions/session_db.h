// The "sessions" bucket of the system database: the only code that reads or
// writes it. A session is stored under its key, the SHA-256 of its id in
// lower-case hexadecimal, never under the id itself: the id lives only in
// the browser's cookie, so a copy of the file logs nobody in.
//
//   auto stored = server::SessionGet(db, id);        // nullopt when missing
//   if (!stored.ok()) ...                             // the read could not run
//   lib::Status st = server::SessionSet(db, id, text);
//   st = server::SessionForEach(db, [&](std::string_view key, std::string_view bytes) { ... });
//   st = server::SessionBatchDelete(db, {key1, key2}); // all or none
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::server {

class tSystemDatabase;

// The key a session id is stored under: 64 lower-case hexadecimal digits.
lib::Result<std::string> SessionKey(std::string_view id);
// Whether a stored key is a session id itself (a UUID in its 36-character
// text form), as sessions were stored before they were keyed by SessionKey.
bool IsPlainSessionID(std::string_view key);

// The session of an id: a copy of the stored bytes, or none when the key or
// the bucket is missing; an error only when the read could not run.
lib::Result<std::optional<std::string>> SessionGet(const tSystemDatabase& db, std::string_view id);
// Stores the bytes as the session of the id; a missing bucket is an error.
// Failures give "saving session to database: %w".
lib::Status SessionSet(tSystemDatabase& db, std::string_view id, std::string_view bytes);
// Removes the session of the id; a missing bucket or key is no error.
lib::Status SessionDelete(tSystemDatabase& db, std::string_view id);
// Calls `fn` for every stored session, with its stored key, in key order
// inside one read transaction; the first error of `fn` ends the walk and is
// given. A missing bucket is no error.
lib::Status SessionForEach(const tSystemDatabase& db,
                           const std::function<lib::Status(std::string_view key, std::string_view bytes)>& fn);
// Removes the sessions under these stored keys (as SessionForEach gives
// them) in one read-write transaction: the first failure rolls every
// deletion back and is given. An empty list does nothing; a missing bucket
// is no error.
lib::Status SessionBatchDelete(tSystemDatabase& db, const std::vector<std::string>& keys);

}  // namespace kestova::server
