/*
 * Turns handler results into JSON replies, reads JSON bodies and builds the header and texts that
 * handlers share. The APIResponse replies end in respondJSON, which serializes through ToJSON; the
 * error responders log first when the request has a log. A body that fails in bindJSON goes
 * through bindJSONFailed on to respondBadRequest, so it leaves two log lines. When bindJSON or
 * validateUUIDParam returns false the 400 is already written, and the caller must return without
 * replying.
 */
#include "server/core/http/router/api.h"

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/filename.h"

namespace kestova::server {

// Keys come out in the fixed order status, message, data, error. An empty string counts as not
// set, so an empty Message or Error leaves no key.
std::string APIResponse::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String(Status);
  if (!Message.empty()) {
    w.Key("message");
    w.String(Message);
  }
  // Tests presence, not content: a Data that holds an empty value still gets its key.
  if (Data) {
    w.Key("data");
    w.Write(*Data);
  }
  if (!Error.empty()) {
    w.Key("error");
    w.String(Error);
  }
  w.EndObject();
  return out;
}

void respondJSON(Response& res, int status, const APIResponse& reply) { res.JSONText(status, reply.ToJSON()); }

void respondSuccessWith(Response& res, int status, std::string_view key,
                        const std::function<void(json::Writer&)>& value) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key(key);
  value(w);
  w.EndObject();
  // Checked before res is touched, so a half-written object is dropped and the 500 can still go
  // out.
  if (!w.status().ok()) return respondErrorObject(res, 500, "Internal server error");
  res.JSONText(status, std::move(out));
}

void respondErrorObject(Response& res, int status, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  res.JSONText(status, std::move(out));
}

void respondError(Request& req, Response& res, int status, const std::optional<lib::Error>& err,
                  std::string_view message) {
  // The log gets e and the client gets the message: error "upstream <down>" with message "proxy &
  // more" logs the first and replies with the second. With an empty message the error's own text
  // goes to the client.
  lib::Error e = err ? *err : lib::Error(message.empty() ? std::string("unknown error") : std::string(message));
  // A refusal of what the client sent is its mistake, a warning; a failure
  // of the server is an error.
  if (auto* log = req.appLog()) {
    if (status >= 500) {
      log->Errorf("API Error [%s %s]: %v", req.Method(), req.Path(), e);
    } else {
      log->Warnf("API Error [%s %s]: %v", req.Method(), req.Path(), e);
    }
  }
  respondJSON(res, status, APIResponse{.Status = "error", .Error = message.empty() ? e.message() : std::string(message)});
}

void respondBadRequest(Request& req, Response& res, std::string_view message) {
  if (auto* log = req.appLog()) log->Warnf("Bad Request [%s %s]: %s", req.Method(), req.Path(), message);
  respondJSON(res, 400, APIResponse{.Status = "error", .Error = std::string(message)});
}

void respondNotFound(Request& req, Response& res, std::string_view what) {
  if (auto* log = req.appLog()) log->Infof("Not Found [%s %s]: %s not found", req.Method(), req.Path(), what);
  respondJSON(res, 404, APIResponse{.Status = "error", .Error = std::string(what) + " not found"});
}

void respondInternalError(Request& req, Response& res, const lib::Error& err) {
  if (auto* log = req.appLog()) log->Errorf("Internal Error [%s %s]: %v", req.Method(), req.Path(), err);
  respondJSON(res, 500, APIResponse{.Status = "error", .Error = "Internal server error"});
}

void bindJSONFailed(Request& req, Response& res, const lib::Error& err) {
  // This line keeps the real cause; the reply below has a fixed text.
  if (auto* log = req.appLog()) log->Warnf("JSON binding failed [%s %s]: %v", req.Method(), req.Path(), err);
  respondBadRequest(req, res, "invalid request format");
}

bool bindJSON(Request& req, Response& res, json::Value& target) {
  auto body = req.Body();
  if (!body.ok()) {
    bindJSONFailed(req, res, body.error());
    return false;
  }
  // A blank body is caught ahead of the parser and gets the logged cause "EOF".
  if (lib::TrimSpace(*body).empty()) {
    bindJSONFailed(req, res, lib::Error("EOF"));
    return false;
  }
  auto v = json::Parse(*body);
  if (!v.ok()) {
    bindJSONFailed(req, res, v.error());
    return false;
  }
  // Assigned after a successful parse; on failure target keeps its old value.
  target = std::move(*v);
  return true;
}

bool ValidateUUID(std::string_view text) {
  // 32 digits and 4 hyphens make 36, so forms with braces (38) or without hyphens (32) fail here.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    // Folds A to Z: "F" becomes "f" and passes, "G" becomes "g" and fails.
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
  }
  return true;
}

bool validateUUIDParam(Request& req, Response& res, std::string_view name, std::string& value) {
  std::string v = req.Param(name);
  if (v.empty() || !ValidateUUID(v)) {
    respondBadRequest(req, res, std::string(name) + " is required and must be a valid UUID");
    value.clear();
    return false;
  }
  value = std::move(v);
  return true;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte above 127 gives c >> 4 a table index of 8 to 15, not a negative one.
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                      c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string setAttachmentFilenameHeader(Request& req, Response& res, std::string_view filename,
                                        std::string_view fallback) {
  std::string used;
  // sanitizeFilename can change a name as well as refuse it: "logs/app.log" gives "app.log".
  auto clean = sanitizeFilename(filename);
  if (clean.ok()) {
    used = *clean;
  } else {
    if (auto* log = req.appLog()) {
      log->Warnf("Attachment filename rejected: %q (%v), using fallback", filename, clean.error());
    }
    auto clean_fallback = sanitizeFilename(fallback);
    if (clean_fallback.ok()) {
      used = *clean_fallback;
    } else {
      if (auto* log = req.appLog()) log->Errorf("Fallback filename also invalid: %q (%v)", fallback, clean_fallback.error());
      used = std::string(fallback);
    }
  }
  std::string encoded = EscapePathSegment(used);
  std::string header = lib::Sprintf("attachment; filename=\"%s\"", used);
  // The extended form is added when escaping changed something: "a;b,c" adds
  // filename*=UTF-8''a%3Bb%2Cc, "report.zip" adds nothing.
  if (encoded != used) header = lib::Sprintf("%s; filename*=UTF-8''%s", header, encoded);
  res.SetHeader("Content-Disposition", header);
  return used;
}

std::string formatByteLimit(std::int64_t n) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Largest unit first, and integer division drops the rest: 1048575 gives "1023 KB", 1048576
  // gives "1 MB".
  if (n >= kGiB) return lib::Sprintf("%d GB", n / kGiB);
  if (n >= kMiB) return lib::Sprintf("%d MB", n / kMiB);
  if (n < kKiB) return lib::Sprintf("%d B", n);
  return lib::Sprintf("%d KB", n / kKiB);
}

}  // namespace kestova::server
