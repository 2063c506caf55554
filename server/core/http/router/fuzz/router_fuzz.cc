// The HTTP/1.1 request path over any bytes, in memory: Beast's request
// parser set up as the front door sets it (header limit, the route's body
// limit, the body read by the handlers as they ask for it, chunked or not),
// then the router with a route table that reads JSON bodies, multipart
// forms (in memory and spilled to temporary files), path parameters and
// queries, and the reply written out as the front door would.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cmake/fuzz_temp_dir.h"
#include "lib/format.h"
#include "lib/json.h"
#include "server/core/http/router/guards.h"
#include "server/core/http/router/http.h"
#include "server/core/http/router/router.h"
#include "server/core/transport/listener/http_handler.h"

namespace {

namespace http = boost::beast::http;
using namespace kestova;
using namespace kestova::server;

// The header limit of the front door (listener/connection.cc).
constexpr std::uint32_t kHeaderLimit = 1 << 20;

// The bytes after the header, handed out through the body parser as the
// front door's ReadBody does.
class MemoryConnection final : public HTTPConnection {
 public:
  MemoryConnection(http::request_parser<http::buffer_body>& parser, std::string_view rest)
      : parser_(parser), rest_(rest) {}
  const std::string& RemoteAddress() const override { return peer_; }
  bool IsTLS() const override { return false; }
  HijackedConnectionPtr Hijack() override { return nullptr; }

  lib::Result<std::size_t> ReadBody(char* buf, std::size_t size) override {
    if (parser_.is_done() || size == 0) return std::size_t{0};
    if (failed_) return lib::Error("failed to read request body");
    auto& body = parser_.get().body();
    while (!parser_.is_done()) {
      body.data = buf;
      body.size = size;
      body.more = true;
      boost::beast::error_code ec;
      const std::size_t used = rest_.empty() ? 0 : parser_.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
      rest_.remove_prefix(used);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      // Nothing taken: what the parser waits for will never come.
      if (!ec && used == 0 && !parser_.is_done()) {
        parser_.put_eof(ec);
        if (!ec && !parser_.is_done()) ec = http::error::partial_message;
      }
      const std::size_t n = size - body.size;
      if (ec) {
        failed_ = true;
        if (ec == http::error::body_limit) return lib::Error("http: request body too large");
        return lib::Errorf("failed to read request body: %s", ec.message());
      }
      if (n > 0) return n;
    }
    return std::size_t{0};
  }

 private:
  http::request_parser<http::buffer_body>& parser_;
  std::string_view rest_;
  std::string peer_ = "192.0.2.1:50000";
  bool failed_ = false;
};

void Touch(const MultipartForm& form) {
  for (const auto& [name, files] : form.files) {
    for (const FormFile& f : files) (void)f.ReadAll();
  }
  (void)form.Value("name");
  (void)form.File("file");
}

void Upload(Request& req, Response& res) {
  auto form = req.MultipartFormData();
  if (!form.ok()) return res.Write(400, "text/plain", form.error().message());
  Touch(**form);
  // The same body once more with a small memory budget, so that files spill to disk.
  if (auto body = req.Body(); body.ok()) {
    if (auto small = ParseMultipartForm(req.Header("Content-Type"), *body, 64, fuzz::TempDir()); small.ok()) {
      Touch(**small);
    }
  }
  res.Write(200, "text/plain", "ok");
}

void PutJSON(Request& req, Response& res) {
  auto body = req.Body();
  if (!body.ok()) return res.Write(413, "text/plain", body.error().message());
  auto v = json::Parse(*body);
  if (!v.ok()) return res.Write(400, "text/plain", v.error().message());
  res.JSON(200, *v);
}

void Echo(Request& req, Response& res) {
  std::string out = req.Param("id") + "|" + req.Path() + "|" + req.Query("lang").value_or("-") + "|" +
                    req.Cookie("session") + "|" + std::string(req.Header("X-Forwarded-For"));
  res.SetHeader("X-Echo", out);
  res.Write(200, "text/plain", out);
}

HTTPRouter& Router() {
  static HTTPRouter* r = [] {
    auto* router = new HTTPRouter(RequestEnv{});
    (void)router->Handle("POST", "/upload", {ValidateMultipartFormContentType(), Upload}, 64 << 20);
    RouteGroup api = router->Group("/api/v1", {});
    (void)api.Handle("PUT", "/devices/*id", {ValidateJSONContentType(), ValidateRequestSize(4096), PutJSON});
    (void)api.Handle("GET", "/items/:id", {ValidateUUIDParam("id"), Echo});
    (void)api.Handle("GET", "/items/:id/raw", {Echo});
    router->NoRoute(Echo);
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HTTPRouter& router = Router();

  http::request_parser<http::string_body> header;
  header.header_limit(kHeaderLimit);
  header.body_limit(boost::none);
  boost::beast::error_code ec;
  while (!header.is_header_done()) {
    const std::size_t used = input.empty() ? 0 : header.put(boost::asio::buffer(input.data(), input.size()), ec);
    input.remove_prefix(used);
    if (ec && ec != http::error::need_more) return 0;  // the front door answers 400 and closes
    if (used == 0 && !header.is_header_done()) return 0;  // the client never ends its header
    ec = {};
  }

  const std::uint64_t limit = router.BodyLimit(header.get());
  http::request_parser<http::buffer_body> body(std::move(header));
  body.body_limit(limit);
  HTTPRequest req(body.get().base());
  MemoryConnection conn(body, input);
  HTTPResponse res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  try {
    router.ServeHTTP(req, res, conn);
  } catch (const std::exception&) {
    // The front door answers 500 and keeps serving.
    res = HTTPResponse{http::status::internal_server_error, req.version()};
  }

  if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
  std::ostringstream out;
  out << res;
  return 0;
}
