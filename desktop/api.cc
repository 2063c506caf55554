// The `API` service and the table of every bound method.
#include <functional>

#include "desktop/grpc.h"
#include "desktop/helpers.h"
#include "desktop/services.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"

namespace kestova::desktop {

namespace {

// Returned by the methods that cannot work without `app_.link`, so a call made while it is null
// ends as an error instead of a null dereference.
constexpr const char* kNoLink = "gRPC Desktop client is not initialized";

// The JSON text of one text.
std::string Quoted(std::string_view s) {
  // For results that are bare text. A result that is JSON already must not pass through here, or
  // it would be encoded twice.
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The arguments of a call: a JSON array of `n` entries at least.
lib::Result<json::Value> Args(const std::string& text, std::size_t n) {
  auto v = json::Parse(text);
  if (!v.ok()) return lib::Errorf("invalid arguments: %w", v.error());
  // The kind is tested before the size because only an array has one. Extra entries are let
  // through: with n = 1, `["a","b"]` passes and `[]` ends in "want 1".
  if (!v->is_array() || v->as_array().size() < n) {
    return lib::Error(lib::Sprintf("invalid arguments: want %d", static_cast<int>(n)));
  }
  return std::move(*v);
}

// Args has made sure that entry 0 exists, so only its kind is left to check. A number or a null is
// refused, not converted to text.
lib::Result<std::string> StringArg(const std::string& text) {
  auto v = Args(text, 1);
  if (!v.ok()) return v.error();
  const json::Value& a = v->as_array()[0];
  if (!a.is_string()) return lib::Error("invalid arguments: argument 1 must be a text");
  return a.as_string();
}

// Fits a method without a value into the result type of the table: the error is passed on, and
// success becomes an empty string.
lib::Result<std::string> None(const lib::Status& st) {
  if (!st.ok()) return st.error();
  return std::string();
}

}  // namespace

// Hashes the dotted name, for example "main.API.ExportData", so renaming a service or method
// changes its id and whoever calls by id must change with it.
std::uint32_t bindingID(std::string_view service, std::string_view method) {
  std::string name = "main.";
  name.append(service).append(".").append(method);
  return fnv1a32(name);
}

lib::Status API::StartOnlineTransaction(const std::string& datasetUUID) {
  app_.log->Info("API: StartOnlineTransaction called from frontend");
  if (!app_.link) return lib::Error(kNoLink);
  return app_.link->grpcStartOnlineTransaction(datasetUUID, "", "");
}

// Falls back to the JSON word null when the record cannot be encoded, so the caller still receives
// valid JSON.
std::string API::StartedTransactionInitialInfo() {
  auto text = lib::ToJSON(app_.startInfo.Get());
  return text.ok() ? *text : std::string("null");
}

lib::Status API::CompleteTransaction() {
  app_.log->Info("API: CompleteTransaction called from frontend");
  // A missing link is turned into a failed status here, so it is logged below exactly like a
  // failed call.
  lib::Status st = app_.link ? app_.link->grpcCompleteTransaction() : lib::Status(lib::Error(kNoLink));
  if (!st.ok()) {
    app_.log->Error("API: CompleteTransaction failed", "error", st.message());
  } else {
    app_.log->Info("API: CompleteTransaction succeeded");
  }
  return st;
}

lib::Status API::ExportData() {
  if (!app_.hooks.exportHandler) return lib::Error("export is not available");
  return app_.hooks.exportHandler();
}

lib::Result<std::string> API::GetCurrentCzEdokladyQRValidTo() {
  if (!app_.link) return lib::Error(kNoLink);
  return app_.link->grpcGetCurrentCzEdokladyQRValidTo();
}

lib::Status API::RegenerateCzEdokladyQR() {
  if (!app_.link) return lib::Error(kNoLink);
  return app_.link->grpcRegenerateCzEdokladyQR();
}

std::string API::GetSystemLocale() { return getSystemLocale(app_.getenv); }

// Builds the JSON object by hand, so its binding passes the text on unquoted. It answers without a
// link too, with "connected" false.
std::string API::GetServerStatus() {
  app_.log->Info("API: GetServerStatus called from frontend");
  const bool connected = app_.link && app_.link->connected();
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("clientId");
  w.String(app_.deviceID());
  w.Key("connected");
  w.Bool(connected);
  w.Key("serverUrl");
  w.String(app_.config.Get().ServerURL);
  w.EndObject();
  return out;
}

std::string API::GetBindingTypes() { return "[null,null]"; }

// The lock pairs with the one in context(), which returns a copy, so no reader holds on to text
// that a later call replaces.
void API::SetContext(std::string context) {
  std::lock_guard g(mu_);
  context_ = std::move(context);
}

std::string API::context() const {
  std::lock_guard g(mu_);
  return context_;
}

// Wraps each method in a function from argument text to result text. The functions keep references
// to `api` and `main`, so both must outlive the returned map.
std::map<std::uint32_t, webview::Method> bindServices(API& api, MainService& main) {
  std::map<std::uint32_t, webview::Method> m;
  // Assigns by id, so if two names ever hashed to the same id, the later binding would silently
  // replace the earlier one.
  auto bind = [&m](std::string_view service, std::string_view method, webview::Method fn) {
    m[bindingID(service, method)] = std::move(fn);
  };
  // API
  bind("API", "StartOnlineTransaction", [&api](const std::string& args) -> lib::Result<std::string> {
    // Bad arguments return here, before the method runs, so nothing is started or logged for them.
    auto uuid = StringArg(args);
    if (!uuid.ok()) return uuid.error();
    return None(api.StartOnlineTransaction(*uuid));
  });
  bind("API", "StartedTransactionInitialInfo",
       [&api](const std::string&) -> lib::Result<std::string> { return api.StartedTransactionInitialInfo(); });
  bind("API", "CompleteTransaction",
       [&api](const std::string&) -> lib::Result<std::string> { return None(api.CompleteTransaction()); });
  bind("API", "ExportData", [&api](const std::string&) -> lib::Result<std::string> { return None(api.ExportData()); });
  bind("API", "GetCurrentCzEdokladyQRValidTo", [&api](const std::string&) -> lib::Result<std::string> {
    auto v = api.GetCurrentCzEdokladyQRValidTo();
    if (!v.ok()) return v.error();
    // Plain text needs quoting to become JSON, unlike the object from GetServerStatus, which goes
    // out as it is.
    return Quoted(*v);
  });
  bind("API", "RegenerateCzEdokladyQR",
       [&api](const std::string&) -> lib::Result<std::string> { return None(api.RegenerateCzEdokladyQR()); });
  bind("API", "GetSystemLocale",
       [&api](const std::string&) -> lib::Result<std::string> { return Quoted(api.GetSystemLocale()); });
  bind("API", "GetServerStatus",
       [&api](const std::string&) -> lib::Result<std::string> { return api.GetServerStatus(); });
  bind("API", "GetBindingTypes",
       [&api](const std::string&) -> lib::Result<std::string> { return api.GetBindingTypes(); });
  bind("API", "SetContext", [&api](const std::string& args) -> lib::Result<std::string> {
    auto v = Args(args, 1);
    if (!v.ok()) return v.error();
    // Accepts any JSON value and stores it written out again as text. If it cannot be written, an
    // empty context replaces the previous one.
    auto text = json::Serialize(v->as_array()[0]);
    api.SetContext(text.ok() ? *text : std::string());
    return std::string();
  });
  // MainService
  bind("MainService", "GetConfig", [&main](const std::string&) -> lib::Result<std::string> { return main.GetConfig(); });
  bind("MainService", "CloseWindowTransactionOnEsc", [&main](const std::string&) -> lib::Result<std::string> {
    main.CloseWindowTransactionOnEsc();
    return std::string();
  });
  bind("MainService", "CloseWindowTransaction", [&main](const std::string&) -> lib::Result<std::string> {
    main.CloseWindowTransaction();
    return std::string();
  });
  bind("MainService", "CloseWindowPrintQRCZ", [&main](const std::string&) -> lib::Result<std::string> {
    main.CloseWindowPrintQRCZ();
    return std::string();
  });
  bind("MainService", "GetSystemTheme",
       [&main](const std::string&) -> lib::Result<std::string> { return Quoted(main.GetSystemTheme()); });
  bind("MainService", "GetSystemColors",
       [&main](const std::string&) -> lib::Result<std::string> { return main.GetSystemColors(); });
  bind("MainService", "FrontendReady", [&main](const std::string&) -> lib::Result<std::string> {
    main.FrontendReady();
    return std::string();
  });
  return m;
}

}  // namespace kestova::desktop
