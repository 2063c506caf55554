// The query texts of the pages' "/whttp" requests, over any bytes: the
// first value of "side" and the scan route's answer without a server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/app.h"
#include "desktop/services.h"
#include "logging/handler.h"
#include "logging/logger.h"

namespace {
// The log lines go nowhere.
struct Drop final : kestova::logging::Writer {
  kestova::lib::Status Write(std::string_view) override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestova::desktop::queryValue(text, "side");
  static auto log = kestova::logging::Logger::New(
      {.LogFileName = "fuzz.log", .ConsoleOutput = true, .ConsoleWriter = std::make_shared<Drop>()});
  if (!log.ok()) __builtin_trap();
  static kestova::desktop::App app;
  app.log = log->get();
  static const kestova::webview::HttpHandler handler = kestova::desktop::WHTTPService(app);
  kestova::webview::HttpRequest r;
  r.method = "GET";
  r.path = "/transaction-scan";
  r.query = std::string(text);
  const kestova::webview::HttpResponse resp = handler(r);
  if (resp.status != 400 && resp.status != 500) __builtin_trap();
  return 0;
}
