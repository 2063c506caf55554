// One administrator HTTP request as its handlers see it, and the reply they
// build. Handlers, guards and middleware are all plain functions of the two:
//
//   void apiThingGET(server::Request& req, server::Response& res) {
//     std::string id = req.Param("id");                 // percent-decoded
//     std::optional<std::string> lang = req.Query("lang");
//     res.JSONText(200, body);                          // "application/json; charset=utf-8"
//   }
//
//   // A middleware runs the rest of the chain with Next; a guard that
//   // refuses replies and calls Abort.
//   void guard(server::Request& req, server::Response& res) {
//     if (bad) { respondBadRequest(req, res, "..."); req.Abort(); }
//   }
//
// The Boost.Beast message behind them stays out of this header, so handler
// code compiles without Beast (router.h gives access to it where needed).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class Request;
class Response;
class HijackedConnection;
class HTTPConnection;
class ReplyBody;  // a body sent in pieces after the handler (http_interface.h)

// A handler, a guard or a middleware: one step of a route's chain.
using HandlerFunc = std::function<void(Request&, Response&)>;
using HandlerChain = std::vector<HandlerFunc>;

// What every request of one router shares.
struct RequestEnv {
  logging::Logger* appLog = nullptr;   // responders ("application.log"); may be null
  logging::Logger* httpLog = nullptr;  // request log and recovery ("http.log"); may be null
};

// One uploaded file of a multipart form: in memory, or in a temporary file
// that goes away with the form.
struct FormFile {
  std::string filename;     // as the client named it (not checked)
  std::string contentType;  // the part's Content-Type header, "" when absent
  std::int64_t size = 0;
  std::string content;      // when held in memory
  std::string tempPath;     // otherwise: the temporary file holding it

  // The whole content, from memory or from the temporary file.
  lib::Result<std::string> ReadAll() const;
  // Hands at most `max` of the file's bytes to `sink` in pieces of at most
  // 256 KiB, without holding the whole file; gives how many it handed over.
  // Stops at the first error of `sink` and gives it.
  lib::Result<std::int64_t> CopyTo(const std::function<lib::Status(std::string_view)>& sink,
                                   std::int64_t max) const;
};

// A parsed multipart/form-data body. Files are held in memory up to the
// request's memory budget in total; the rest go to temporary files, which
// the destructor removes.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFile>> files;

  // The first value or file of a field, or null.
  const std::string* Value(std::string_view name) const;
  const FormFile* File(std::string_view name) const;
};

// Files held in memory per multipart form; larger uploads spill to disk.
inline constexpr std::int64_t kMultipartMemory = 32ll << 20;
// The most a request body may have when its route sets no size limit.
inline constexpr std::int64_t kDefaultBodyLimit = 32ll << 20;

// Parses a multipart/form-data body with this Content-Type header.
// Errors: "request Content-Type isn't multipart/form-data", "no multipart
// boundary param in Content-Type", "multipart: ..." for a malformed body,
// and failures of writing a temporary file.
lib::Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                                               std::int64_t max_memory = kMultipartMemory,
                                                               const std::string& temp_dir = "");

// The request side. Created by the router for one request and valid for
// the handler chain's run only.
class Request {
 public:
  struct Native;  // the underlying message and connection (router.h)

  Request(Native& native, const RequestEnv& env, std::string raw_path, std::string raw_query);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // "GET", "POST", ... as sent.
  std::string_view Method() const;
  // The path, percent-decoded, without the query.
  const std::string& Path() const { return path_; }
  // The path as sent, still encoded.
  const std::string& RawPath() const { return raw_path_; }
  // The query text after "?", as sent ("" without one).
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query key, decoded; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;

  // The first value of a header (letter case of the name ignored), "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The value of a cookie, "" when absent.
  std::string Cookie(std::string_view name) const;
  // The declared Content-Length, nullopt when the body has none (chunked or empty).
  std::optional<std::uint64_t> DeclaredLength() const;

  // The whole body, read from the connection on the first call. Fails with
  // "http: request body too large" when the body is longer than the body
  // limit (kDefaultBodyLimit when none is set), and when reading fails.
  lib::Result<std::string_view> Body() const;
  // Limits what Body gives; 0 or less: no limit.
  void SetBodyLimit(std::int64_t limit) { body_limit_ = limit; }
  std::int64_t BodyLimit() const { return body_limit_; }
  // The body as a multipart form, parsed once (later calls give the same
  // form). A body beyond kMultipartMemory is read into a temporary file
  // rather than into memory, and its large files stay in temporary files.
  lib::Result<const MultipartForm*> MultipartFormData();

  // A path parameter of the route, percent-decoded; "" when the route has none of that name.
  std::string Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // The connection peer's IP address without the port. Forwarding headers
  // are not consulted.
  const std::string& ClientIP() const { return client_ip_; }
  bool IsTLS() const;
  // The request's context: it ends when the client goes away while the
  // chain runs (its connection closed or reset), when the server stops, and
  // after the chain. Calls made for the client alone run under it.
  const lib::ContextPtr& Context() const { return ctx_; }
  // Takes the connection over (WebSocket upgrade); null when it cannot be.
  // After that nothing is written for this request.
  std::unique_ptr<HijackedConnection> Hijack();
  bool Hijacked() const { return hijacked_; }

  // Chain control: Next runs the rest of the chain now (for middleware that
  // works after it); Abort ends it after the current step.
  void Next(Response& res);
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }
  void SetChain(const HandlerChain* chain) { chain_ = chain; index_ = -1; }

  // Errors attached during the chain; the request log shows them for 5xx replies.
  void AddError(lib::Error err) { errors_.push_back(std::move(err)); }
  const std::vector<lib::Error>& Errors() const { return errors_; }

  // Values that one step leaves for later ones (the login session, ...).
  void SetValue(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* GetValue(const std::string& key) const;

  logging::Logger* appLog() const { return env_->appLog; }
  logging::Logger* httpLog() const { return env_->httpLog; }
  Native& native() { return *native_; }

 private:
  Native* native_;
  const RequestEnv* env_;
  std::string raw_path_;
  std::string path_;
  std::string raw_query_;
  std::string client_ip_;
  lib::ContextPtr ctx_;
  std::vector<std::pair<std::string, std::string>> params_;
  // Reads the rest of the body into `sink` (bytes, count) until its end,
  // failing past `limit`.
  lib::Status ReadRest(std::int64_t limit, const std::function<lib::Status(const char*, std::size_t)>& sink) const;
  lib::Status ReadWholeBody() const;

  std::int64_t body_limit_ = 0;
  mutable bool body_read_ = false;     // the connection has nothing more
  mutable lib::Status body_status_{};  // how reading it ended
  std::unique_ptr<MultipartForm> form_;
  const HandlerChain* chain_ = nullptr;
  int index_ = -1;
  bool aborted_ = false;
  bool hijacked_ = false;
  std::vector<lib::Error> errors_;
  std::map<std::string, std::any> values_;
};

// The reply. Starts as 200 with no headers of its own and an empty body.
class Response {
 public:
  explicit Response(Request::Native& native);

  int Status() const;
  void SetStatus(int status);
  // Replaces a header. CR and LF inside the value are written as blanks, so
  // no value can split the header block.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string_view Header(std::string_view name) const;
  std::string& Body();

  // Status, content type and body at once.
  void Write(int status, std::string_view content_type, std::string body);
  // Compact JSON through the system's writer.
  void JSON(int status, const json::Value& value);
  // A body that is already JSON text.
  void JSONText(int status, std::string json);
  // Sends `body` after the chain in place of Body(), read in pieces (a file
  // on disk); status and headers stay the reply's. False when the
  // connection cannot stream a reply.
  bool SendBody(std::unique_ptr<ReplyBody> body);
  // Whether a status or body was set by a step.
  bool Written() const { return written_; }
  // Back to 200 without headers or body (the recovery discards a partial reply).
  void Reset();

 private:
  Request::Native* native_;
  bool written_ = false;
};

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Percent-decoding of a path: "%XX" becomes the byte; a malformed escape
// makes the whole text stay as it was (nullopt). '+' is kept.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace kestova::server
