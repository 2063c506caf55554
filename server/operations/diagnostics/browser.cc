// The system database browser: one bucket listed with every value shown as
// JSON, text or Base64, and one key removed, straight on the store.
#include <optional>
#include <vector>

#include "lib/base64.h"
#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/admin/sessions/session_store.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/sysdb/store.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/operations/diagnostics/report.h"

namespace kestova::server::diagnostics {

namespace {

// Tab, line feed, carriage return, printable ASCII and 160 to 255.
bool IsTextByte(unsigned char c) { return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126) || c >= 160; }

// Both handlers turn a failed bucket lookup into this one text, whatever error the lookup itself
// gave.
lib::Error BucketNotFound(std::string_view name) { return lib::Errorf("bucket '%s' not found", std::string(name)); }

// Answers before a transaction is opened, when there is no store handle to work on.
void RespondUnavailable(Response& res) {
  APIResponse r;
  r.Status = "error";
  r.Error = "Database not available";
  respondJSON(res, 503, r);
}

// The error's own message goes to the client unchanged, so texts made inside the transactions are
// user-visible.
void RespondFailure(Response& res, int status, const lib::Error& err) {
  APIResponse r;
  r.Status = "error";
  r.Error = err.message();
  respondJSON(res, status, r);
}

// Keys of the sessions bucket are masked before they reach the listing or the log; keys of other
// buckets pass through as they are.
std::string ShownKey(std::string_view bucket, std::string_view key) {
  return bucket == kSessionsBucket ? maskSessionID(key) : std::string(key);
}

}  // namespace

// The order of the tests decides the type: JSON first, then text, then Base64. An empty value that
// does not parse as JSON passes the byte loop and ends as an empty "string".
BrowsedValue classifyValue(std::string_view bytes) {
  // A document the writer cannot write back (a number beyond a double) is not shown as JSON.
  if (auto parsed = json::Parse(bytes); parsed.ok() && json::Serialize(*parsed).ok()) {
    return {"json", std::move(*parsed)};
  }
  // One byte outside the text set makes the whole value binary. Bytes are judged singly, not as
  // UTF-8: C3 A9 passes as text, while C3 80 turns the value to Base64 because 80 hex is 128.
  for (char c : bytes) {
    if (!IsTextByte(static_cast<unsigned char>(c))) return {"binary", json::Value(lib::Base64Encode(bytes))};
  }
  return {"string", json::Value(std::string(bytes))};
}

void Diagnostics::apiBucketContentGET(Request& req, Response& res) const {
  const std::string name = req.Param("bucketName");
  // A null handle stands for both an unavailable database and a missing store, so one test below
  // covers the two.
  SystemStorePtr store = o_.db->IsAvailable() ? o_.db->GetDB() : nullptr;
  if (!store) {
    if (o_.logger != nullptr) o_.logger->Error("API-BucketContent: database not available");
    return RespondUnavailable(res);
  }
  // Entries own their key and value, because they are written out only after the read transaction
  // has ended.
  struct Entry {
    std::string key;
    BrowsedValue shown;
    std::int64_t size = 0;
  };
  std::vector<Entry> entries;
  // Set inside the callback so that the failure path can tell an unknown bucket (404) from other
  // read errors (500).
  bool missing = false;
  lib::Status st = store->View([&](ReadTxn& txn) -> lib::Status {
    // Each run of the callback starts from an empty list, so a repeated run could not double the
    // entries.
    entries.clear();
    auto bucket = getBucket(txn, name);
    if (!bucket.ok()) {
      missing = true;
      return BucketNotFound(name);
    }
    return bucket->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      // The size counts the stored bytes, not the shown form: 3 binary bytes appear as 4 Base64
      // characters with size 3.
      Entry e{ShownKey(name, key), classifyValue(value), static_cast<std::int64_t>(value.size())};
      // Masking the key alone would still show the session ID inside the document, so a top-level
      // string "id" is masked too.
      if (name == kSessionsBucket && e.shown.value.is_object()) {
        if (json::Value* id = e.shown.value.Find("id"); id != nullptr && id->is_string()) {
          *id = json::Value(maskSessionID(id->as_string()));
        }
      }
      entries.push_back(std::move(e));
      return lib::Status();
    });
  });
  if (!st.ok()) {
    if (o_.logger != nullptr) o_.logger->Errorf("API-BucketContent error: %v", st.error());
    return RespondFailure(res, missing ? 404 : 500, st.error());
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("bucketName");
  w.String(name);
  w.Key("entries");
  // An empty bucket is sent as null, not as an empty array.
  if (entries.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Entry& e : entries) {
      w.BeginObject();
      w.Key("key");
      w.String(e.key);
      w.Key("value");
      w.Write(e.shown.value);
      w.Key("valueType");
      w.String(e.shown.valueType);
      w.Key("size");
      w.Int(e.size);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("count");
  w.Int(static_cast<std::int64_t>(entries.size()));
  w.EndObject();
  // The writer is checked once, after the last call, and the success response is sent only if the
  // whole document was written.
  if (!w.status().ok()) return respondError(req, res, 500, w.status().error(), "");
  res.JSONText(200, std::move(out));
}

void Diagnostics::apiBucketEntryDELETE(Request& req, Response& res) const {
  const std::string name = req.Param("bucketName");
  std::string key = req.Param("key");
  // Drops one leading slash only: "/abc" becomes "abc", and "//abc" becomes "/abc".
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  SystemStorePtr store = o_.db->IsAvailable() ? o_.db->GetDB() : nullptr;
  if (!store) {
    if (o_.logger != nullptr) o_.logger->Error("API-BucketEntryDelete: database not available");
    return RespondUnavailable(res);
  }
  // The lookup and the removal share one write transaction, so the bucket cannot change between
  // them.
  lib::Status st = store->Update([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, name);
    if (!bucket.ok()) return BucketNotFound(name);
    return bucket->Delete(key);
  });
  if (!st.ok()) {
    if (o_.logger != nullptr) o_.logger->Errorf("API-BucketEntryDelete error: %v", st.error());
    return RespondFailure(res, 500, st.error());
  }
  if (o_.logger != nullptr) {
    o_.logger->Infof("API-BucketEntryDelete: successfully deleted key '%s' from bucket '%s'", ShownKey(name, key), name);
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("message");
  w.String("Entry was successfully deleted");
  w.Key("bucketName");
  w.String(name);
  w.Key("key");
  w.String(key);
  w.EndObject();
  res.JSONText(200, std::move(out));
}

}  // namespace kestova::server::diagnostics
