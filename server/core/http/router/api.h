// The administrator API's shared reply form and the helpers every handler
// uses: responders (one log line each), JSON binding, UUID checks, the
// attachment header of downloads and byte-limit texts.
//
//   void apiThingPUT(Request& req, Response& res) {
//     std::string id;
//     if (!validateUUIDParam(req, res, "id", id)) return;       // replied 400
//     ThingRecord body;
//     if (!bindJSON(req, res, body)) return;                    // replied 400
//     if (auto st = Save(id, body); !st.ok()) return respondInternalError(req, res, st.error());
//     respondJSON(res, 200, APIResponse{.Status = "success", .Message = "saved"});
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

// {status, message, data, error}: "status" always, the others only when set.
struct APIResponse {
  std::string Status{};               // "success", "error" or "warning"
  std::string Message{};              // text for people
  std::optional<json::Value> Data{};  // the result
  std::string Error{};                // the error text of a failed request

  std::string ToJSON() const;
};

void respondJSON(Response& res, int status, const APIResponse& reply);

// {"status":"success", key: value} with the value written by `value`, so
// that a record keeps the order of its keys (a json::Value's object would
// be written sorted); 500 "Internal server error" when writing fails.
void respondSuccessWith(Response& res, int status, std::string_view key,
                        const std::function<void(json::Writer&)>& value);

// The bare {"error": text} object of the replies that are no APIResponse
// (the unknown-path 404, the rate limit's and the recovery's replies).
void respondErrorObject(Response& res, int status, std::string_view text);

// A described record as the compact JSON reply; 500 "Internal server error"
// (the bare error object) when it cannot be written.
template <class R>
void respondRecord(Response& res, int status, const R& record) {
  auto text = lib::ToJSON(record, /*indent=*/false);
  if (!text.ok()) return respondErrorObject(res, 500, "Internal server error");
  res.JSONText(status, std::move(*text));
}

// Status `status`, {"status":"error","error":M}; logs "API Error [%s %s]: %v"
// at ERROR. Without `err` the error is the message ("unknown error" when
// that is empty too); M is the message, or the error's text when the
// message is empty.
void respondError(Request& req, Response& res, int status, const std::optional<lib::Error>& err,
                  std::string_view message);
// 400 {"status":"error","error":message}; "Bad Request [%s %s]: %s" at WARNING.
void respondBadRequest(Request& req, Response& res, std::string_view message);
// 404 {"status":"error","error":what+" not found"}; "Not Found [%s %s]: %s not found" at INFO.
void respondNotFound(Request& req, Response& res, std::string_view what);
// 500 {"status":"error","error":"Internal server error"}; the error goes to
// the log only ("Internal Error [%s %s]: %v" at ERROR).
void respondInternalError(Request& req, Response& res, const lib::Error& err);

// The body as JSON; empty or undecodable gives false after a warning
// "JSON binding failed [%s %s]: %v" and a 400 "invalid request format".
bool bindJSON(Request& req, Response& res, json::Value& target);

// The failure path of bindJSON: the warning and the 400 reply.
void bindJSONFailed(Request& req, Response& res, const lib::Error& err);

// A record that declares field rules checks them in Validate().
template <class R>
concept ValidatedRecord = requires(const R& r) {
  { r.Validate() } -> std::convertible_to<lib::Status>;
};

// Decodes the body into a described record (unknown keys ignored) and then
// runs its Validate() when it has one.
template <class R>
bool bindJSON(Request& req, Response& res, R& target) {
  json::Value v;
  if (!bindJSON(req, res, v)) return false;
  lib::Status st = lib::FromValue(v, target);
  if (st.ok()) {
    if constexpr (ValidatedRecord<R>) st = target.Validate();
  }
  if (!st.ok()) {
    bindJSONFailed(req, res, st.error());
    return false;
  }
  return true;
}

// The path parameter when it is a UUID text; otherwise a 400 "<name> is
// required and must be a valid UUID" and false.
bool validateUUIDParam(Request& req, Response& res, std::string_view name, std::string& value);

// Whether the text, lower-cased, is 8-4-4-4-12 hexadecimal digits.
bool ValidateUUID(std::string_view text);

// Sets "Content-Disposition" for a download and gives the name used: the
// name checked by sanitizeFilename, else the fallback (checked the same
// way, used unchanged when it fails too).
std::string setAttachmentFilenameHeader(Request& req, Response& res, std::string_view filename,
                                        std::string_view fallback);

// The name as one URL path segment: letters, digits, "-", "_", ".", "~",
// "$", "&", "+", ":", "=", "@" stay, every other byte becomes %XX.
std::string EscapePathSegment(std::string_view s);

// "1 KB", "10 MB", "51 MB", "1023 B", "1 GB" (binary multiples, truncated).
std::string formatByteLimit(std::int64_t n);

}  // namespace kestova::server
