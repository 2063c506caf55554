// The administrator web pages from "admin.tgz": the router's no-route
// handler, with a static-file server over the archive and the single-page
// fall-back to "/index.html".
//
//   auto pages = LoadWebArchive(ArchivePathBesideProgram(appLog), appLog);   // null: no pages
//   router.NoRoute(NoRouteHandler(pages));
//
// A file is served with a content type from its extension, the entry's
// modification time, conditional and Range requests; a folder by the
// "index.html" inside it. Unknown paths under "/api" get 404 {"error":
// "endpoint not found"}; without an archive every other path gets 503.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "parvex/parvex.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

using WebArchivePtr = std::shared_ptr<const parvex::FileSystem>;

// The folder of the running program joined with "admin.tgz"; "admin.tgz" in
// the working folder (after a warning) when the program path is unknown.
std::string ArchivePathBesideProgram(logging::Logger* log);

// Loads the archive, logging what happens; null when it cannot be used.
WebArchivePtr LoadWebArchive(const std::string& path, logging::Logger* log);

HandlerFunc NoRouteHandler(WebArchivePtr archive);

// The static-file server over the archive for one opened path. A file that
// the archive also holds as "<file>.br" or "<file>.gz" is answered in the
// form the request's Accept-Encoding prefers (brotli on a tie; the file's
// own bytes for a Range request), with "Vary: Accept-Encoding" either way.
// Pages (".html") get "Cache-Control: no-cache"; the build's hashed assets
// under "/assets/" "public, max-age=31536000, immutable"; other files
// "public, max-age=86400".
void ServeArchiveFile(Request& req, Response& res, const parvex::FileSystem& fs);

// A file of the disk as the reply, sent in pieces after the handler (never
// whole in memory): the content type the caller set, else the one of
// `name`'s extension (else "application/octet-stream"), Last-Modified from
// the file, conditional requests (304, 412) and one byte range (206; a
// request for several gets the whole file). The caller has checked the path; a file that is gone
// gets 404 "404 page not found", one that cannot be read 500.
void ServeFile(Request& req, Response& res, const std::string& path, std::string_view name);

// The quality an Accept-Encoding header gives `coding` (lower case): its
// own q, else that of "*", else 0 (not acceptable); 1 without a q.
double AcceptedQuality(std::string_view acceptEncoding, std::string_view coding);

// "text/css; charset=utf-8" for "app.css"; "" for an unknown extension.
std::string ContentTypeByExtension(std::string_view name);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const lib::Time& t);
// IMF-fixdate, RFC 850 and asctime forms; an error otherwise.
lib::Result<lib::Time> ParseHTTPDate(std::string_view text);

}  // namespace kestova::server
