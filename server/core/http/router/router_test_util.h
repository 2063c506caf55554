// Test support for the router: requests served straight through an
// HTTPRouter over a stand-in connection, real log files in a temporary
// folder, and real "admin.tgz" archives.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/text.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "server/core/http/router/router.h"
#include "server/core/transport/listener/http_handler.h"
#include "testutil/testutil.h"

namespace kestova::server::testing {

// A plain HTTP connection that is nothing but a peer address. Hijack gives null, so a handler that
// takes over its connection gets nothing to work with here.
class FakeConnection final : public HTTPConnection {
 public:
  explicit FakeConnection(std::string peer = "127.0.0.1:50000") : peer_(std::move(peer)) {}
  const std::string& RemoteAddress() const override { return peer_; }
  bool IsTLS() const override { return false; }
  HijackedConnectionPtr Hijack() override { return nullptr; }

 private:
  std::string peer_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(lib::AsciiLower(name)) != 0; }
  // A missing header and an empty one both give ""; has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(lib::AsciiLower(name));
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the handler on the calling thread and copies the response once ServeHTTP returns, so
// whatever a handler wrote later would not be in the reply.
inline Reply Serve(HTTPHandler& h, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = "", const std::string& peer = "127.0.0.1:50000") {
  HTTPRequest req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // Unlike set, insert keeps repeated names as separate fields, so a test can send the same header
  // twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty()) {
    req.body() = body;
    // prepare_payload sets Content-Length from the body. It is skipped when the test brings its
    // own framing header, so a length that differs from the body reaches the handler unchanged.
    if (req.find(boost::beast::http::field::content_length) == req.end() &&
        req.find(boost::beast::http::field::transfer_encoding) == req.end()) {
      req.prepare_payload();
    }
  }
  HTTPResponse res{boost::beast::http::status::ok, 11};
  FakeConnection conn(peer);
  h.ServeHTTP(req, res, conn);
  Reply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // Of a header that occurs more than once, such as Set-Cookie, only the last value is kept.
    r.headers[lib::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

// The application and HTTP logs as the server writes them, in a temporary folder.
struct FileLogs {
  // Stays the first member: the loggers below open their files in this folder while they are
  // initialized, and it is destroyed after them.
  testutil::TempDir dir;
  logging::LoggerPtr app = Open("application.log");
  logging::LoggerPtr http = Open("http.log");

  std::string appText() const { return testutil::ReadFile(dir.Path("logs/application.log")); }
  std::string httpText() const { return testutil::ReadFile(dir.Path("logs/http.log")); }
  // Hands out raw pointers, so this object has to outlive each router built with them.
  RequestEnv env() const { return {.appLog = app.get(), .httpLog = http.get()}; }

 private:
  logging::LoggerPtr Open(const std::string& name) { return testutil::FileLogger(dir.path(), name); }
};

struct ArchiveEntry {
  std::string path;     // "index.html", "assets/" for a folder
  std::string content;
  lib::Time modTime = lib::Time::DateUTC(2024, 5, 6, 7, 8, 9);
};

// A gzip-compressed tar file with these entries.
inline void WriteArchive(const std::string& file, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    // A trailing "/" makes the entry a folder, with size 0, and its content is ignored.
    const bool dir = !e.path.empty() && e.path.back() == '/';
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(ae, dir ? 0755 : 0644);
    // Has to be set before the header is written, because tar stores the size ahead of the data.
    archive_entry_set_size(ae, dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_entry_set_mtime(ae, e.modTime.Unix(), 0);
    archive_write_header(a, ae);
    if (!dir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Writes the end of the archive and flushes the gzip stream; the file is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace kestova::server::testing
