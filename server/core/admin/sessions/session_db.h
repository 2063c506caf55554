// The "sessions" bucket of the system database: the only code that reads or
// writes it. Keys are session ids, values the stored session records.
//
//   auto stored = server::SessionGet(db, id);        // nullopt when missing
//   if (!stored.ok()) ...                             // the read could not run
//   lib::Status st = server::SessionSet(db, id, text);
//   st = server::SessionBatchDelete(db, {id1, id2});  // all or none
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::server {

class tSystemDatabase;

// A copy of the stored bytes, or none when the key or the bucket is missing;
// an error only when the read could not run.
lib::Result<std::optional<std::string>> SessionGet(const tSystemDatabase& db, std::string_view id);
// Stores the bytes under the id; a missing bucket is an error. Failures give
// "saving session to database: %w".
lib::Status SessionSet(tSystemDatabase& db, std::string_view id, std::string_view bytes);
// Removes the id; a missing bucket or key is no error.
lib::Status SessionDelete(tSystemDatabase& db, std::string_view id);
// Calls `fn` for every stored session in key order inside one read
// transaction; the first error of `fn` ends the walk and is given. A missing
// bucket is no error.
lib::Status SessionForEach(const tSystemDatabase& db,
                           const std::function<lib::Status(std::string_view id, std::string_view bytes)>& fn);
// Removes all of them in one read-write transaction: the first failure rolls
// every deletion back and is given. An empty list does nothing; a missing
// bucket is no error.
lib::Status SessionBatchDelete(tSystemDatabase& db, const std::vector<std::string>& ids);

}  // namespace kestova::server
