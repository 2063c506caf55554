// `WHTTPService`: the pages' data routes under "/whttp". Each route makes
// one server call and answers JSON, HTML or a plain-text error.
#include <cctype>

#include "desktop/grpc.h"
#include "desktop/services.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/query.h"
#include "lib/record.h"
#include "logging/logger.h"

namespace kestova::desktop {

namespace {

using webview::HttpRequest;
using webview::HttpResponse;

// Serves both as the error made here when app.link is null and as the text DataSources searches
// for, so the two uses must keep sharing this constant.
constexpr std::string_view kNoClient = "Desktop client is not initialized";

// The body gets a closing newline: Fail(500, "Internal server error") sends "Internal server
// error\n", so a page comparing the text has to allow for it.
HttpResponse Fail(int status, std::string_view message) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(message) + "\n"};
}

// Takes the body by value so that callers can move a finished document in without copying it. The
// status is fixed at 200, so failures have to go through Fail.
HttpResponse JSON(std::string body) { return {200, {{"Content-Type", "application/json"}}, std::move(body)}; }

HttpResponse DataSources(App& app) {
  app.log->Debug("WHTTPService: Handling /datasources request");
  // A null link becomes an ordinary error result, so one check below covers both a missing client
  // and a failed call.
  lib::Result<std::vector<Datasource>> list =
      app.link ? app.link->grpcGetDataSources() : lib::Result<std::vector<Datasource>>(lib::Error(std::string(kNoClient)));
  if (!list.ok()) {
    // A substring search, so an error from the call that merely contains this text takes the same
    // branch. The configured URL then decides which message the page receives.
    if (list.error().message().find(kNoClient) != std::string::npos) {
      if (!app.config.Get().ServerURL.empty()) {
        app.log->Error("WHTTPService: Desktop client is not initialized, attempting initialization");
        return Fail(500, kNoClient);
      }
      app.log->Error("WHTTPService: Server URL is not configured");
      return Fail(500, "Server URL is not configured");
    }
    app.log->Error("WHTTPService: Failed to get data sources", "error", list.error().message());
    return Fail(500, "Failed to get data sources");
  }
  // The writer appends to out, and its status is checked before anything is sent, so a failed
  // encoding yields a 500 and not half a document. An empty list gives "[]".
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Datasource& d : *list) lib::WriteJSON(d, w);
  w.EndArray();
  if (!w.status().ok()) {
    app.log->Error("WHTTPService: Failed to marshal data sources", "error", w.status().message());
    return Fail(500, "Internal server error");
  }
  return JSON(std::move(out));
}

// Answers {"data": ..., "previewImages": {name: base64}}. Unlike DataSources, it passes the call's
// own error text on to the page.
HttpResponse TransactionConfirm(App& app) {
  app.log->Debug("WHTTPService: Fetching transaction confirmation data from gRPC");
  lib::Result<ConfirmResult> confirm =
      app.link ? app.link->grpcGetTransactionConfirm() : lib::Result<ConfirmResult>(lib::Error(std::string(kNoClient)));
  if (!confirm.ok()) {
    app.log->Error("WHTTPService: Failed to fetch transaction confirmation data", "error", confirm.error().message());
    return Fail(500, lib::Sprintf("Failed to fetch confirmation data: %v", confirm.error().message()));
  }
  app.log->Info("WHTTPService: Received transaction confirm", "transactionID", confirm->Data.Transaction.ID, "status",
                confirm->Data.Transaction.Status, "previewImagesCount", static_cast<int>(confirm->PreviewImages.size()));
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("data");
  lib::WriteJSON(confirm->Data, w);
  w.Key("previewImages");
  w.BeginObject();
  for (const auto& [name, bytes] : confirm->PreviewImages) {
    app.log->Debug("WHTTPService: Preview image", "key", name, "size", static_cast<std::int64_t>(bytes.size()));
    w.Key(name);
    // Image bytes are not valid JSON text, hence Base64. With no images the object is still
    // written, as {}.
    w.String(lib::Base64Encode(bytes));
  }
  w.EndObject();
  w.EndObject();
  if (!w.status().ok()) {
    app.log->Error("WHTTPService: Failed to marshal transaction confirm document", "error", w.status().message());
    return Fail(500, "Internal server error");
  }
  return JSON(std::move(out));
}

HttpResponse TransactionScan(App& app, const HttpRequest& r) {
  const std::string side = queryValue(r.query, "side").value_or("");
  // A missing side and an empty one both arrive here as "", so they get the 400 too, before the
  // server is called. The match is case-sensitive: "Front" is refused.
  if (side != "front" && side != "back") return Fail(400, "Invalid side parameter: must be 'front' or 'back'");
  app.log->Debug("WHTTPService: Fetching transaction scan from gRPC", "side", side);
  lib::Result<std::string> scan =
      app.link ? app.link->grpcGetTransactionScan(side) : lib::Result<std::string>(lib::Error(std::string(kNoClient)));
  if (!scan.ok()) {
    app.log->Error("WHTTPService: Failed to fetch transaction scan", "error", scan.error().message(), "side", side);
    return Fail(500, lib::Sprintf("Failed to fetch scan: %v", scan.error().message()));
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("imageData");
  w.String(lib::Base64Encode(*scan));
  w.EndObject();
  if (!w.status().ok()) {
    app.log->Error("WHTTPService: Failed to marshal scan response", "error", w.status().message());
    return Fail(500, "Internal server error");
  }
  return JSON(std::move(out));
}

HttpResponse PrintReport(App& app) {
  app.log->Debug("WHTTPService: Fetching QR print report from gRPC");
  lib::Result<std::string> html = app.link ? app.link->grpcGetCzEdokladyQRPrintReport()
                                           : lib::Result<std::string>(lib::Error(std::string(kNoClient)));
  if (!html.ok()) {
    app.log->Error("WHTTPService: Failed to fetch QR print report", "error", html.error().message());
    return Fail(500, lib::Sprintf("Failed to fetch report: %v", html.error().message()));
  }
  // The size has to be read before the return below moves the text out of the result.
  app.log->Info("WHTTPService: Successfully served QR print report", "size", static_cast<std::int64_t>(html->size()));
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"},
           {"Cache-Control", "no-cache, no-store, must-revalidate"},
           {"Access-Control-Allow-Origin", "*"}},
          std::move(*html)};
}

}  // namespace

// Returns the first usable value for key, or nullopt when there is none: "side=front&side=back"
// gives "front".
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  std::size_t pos = 0;
  // For "a=1&side=front" (14 characters) pos goes 0, 4, 15 and the loop ends. The last pair sets
  // pos one past the size, which is what stops it; an empty query ends after one empty pair.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name. Names are decoded
    // before comparing, so an escaped spelling of key matches as well.
    const auto name = lib::QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    // A bare "side" counts as present but empty, which differs from nullopt.
    if (eq == std::string_view::npos) return std::string();
    // A value that cannot be decoded does not end the search; a later pair with the same name may
    // still supply one.
    if (auto value = lib::QueryUnescape(pair.substr(eq + 1))) return value;
  }
  return std::nullopt;
}

// The handler keeps a reference to app, so app must outlive it. Paths are compared whole, so
// "/datasources/" gets the 404, and the request's method is logged but plays no part in choosing a
// route.
webview::HttpHandler WHTTPService(App& app) {
  return [&app](const HttpRequest& r) -> HttpResponse {
    app.log->Debug("WHTTPService: HTTP request", "method", r.method, "path", r.path);
    if (r.path == "/datasources") return DataSources(app);
    if (r.path == "/transaction-confirm") return TransactionConfirm(app);
    if (r.path == "/transaction-scan") return TransactionScan(app, r);
    if (r.path == "/qr-cz-print-report") return PrintReport(app);
    return {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            "404 page not found\n"};
  };
}

}  // namespace kestova::desktop
