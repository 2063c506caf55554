// The services that the embedded pages call by number: `API` (the
// transaction and eDoklady operations) and `MainService` (configuration,
// windows, theme and the page-ready signal). Each method is bound under the
// 32-bit FNV-1a hash of "main.<service>.<method>"; its arguments come as a
// JSON array, its result goes back as JSON text, its error as the text of a
// rejected promise.
//
//   desktop::API api(app);
//   desktop::MainService main(app);
//   ShellOptions opts;
//   opts.methods = desktop::bindServices(api, main);
//   opts.whttp = desktop::WHTTPService(app);
//
// Every method runs on a worker task of the web view, several at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "desktop/webview/webview.h"
#include "lib/error.h"

namespace kestova::desktop {

// The 32-bit FNV-1a hash of a text.
constexpr std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The id of a bound method: the hash of "main.<service>.<method>".
std::uint32_t bindingID(std::string_view service, std::string_view method);

class API {
 public:
  explicit API(App& app) : app_(app) {}

  lib::Status StartOnlineTransaction(const std::string& datasetUUID);
  std::string StartedTransactionInitialInfo();  // the record as JSON
  lib::Status CompleteTransaction();
  lib::Status ExportData();
  lib::Result<std::string> GetCurrentCzEdokladyQRValidTo();
  lib::Status RegenerateCzEdokladyQR();
  std::string GetSystemLocale();
  std::string GetServerStatus();  // {"clientId", "connected", "serverUrl"} as JSON
  std::string GetBindingTypes();  // a data source and a status reply, both absent
  void SetContext(std::string context);
  std::string context() const;

 private:
  App& app_;
  mutable std::mutex mu_;
  std::string context_;  // guarded by mu_
};

class MainService {
 public:
  explicit MainService(App& app) : app_(app) {}

  std::string GetConfig();  // "config.json" read again, as JSON
  void CloseWindowTransactionOnEsc();
  void CloseWindowTransaction();
  void CloseWindowPrintQRCZ();
  std::string GetSystemTheme();
  std::string GetSystemColors();  // as JSON
  void FrontendReady();

 private:
  App& app_;
};

// The bound methods of both services by id.
std::map<std::uint32_t, webview::Method> bindServices(API& api, MainService& main);

// The handler of the pages' "/whttp" requests (path after "/whttp"); it
// keeps no state and reaches the server through app.link.
webview::HttpHandler WHTTPService(App& app);

// The first value of `key` in a URL query ("a=1&side=front"), decoded
// ("+" and "%XY"); none when the key is absent. A pair whose value cannot
// be decoded does not count.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

}  // namespace kestova::desktop
