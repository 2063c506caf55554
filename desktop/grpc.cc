/*
 * Turns the desktop's requests into unary gRPC calls and the JSON texts in the replies into
 * records. grpcInit drives the start: it connects, fetches the configuration, starts the Events
 * work and, on the first success, runs the crash upload hook. The connection is shared state
 * behind connMu_; an RPC method takes its own reference through client(), so a disconnect or
 * reconnect on another thread cannot free the stub in mid-call. With no connection these methods
 * return kNotInitialized. A fetched configuration goes into app_.groupConfig first and then out to
 * the hooks, the device ID and the tray.
 */
#include "desktop/grpc.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "desktop/config.h"
#include "desktop/grpc_internal.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::desktop {

namespace {

// Applies to each unary call made through CallContext, which means a caller can block for up to
// ten seconds.
constexpr auto kCallDeadline = std::chrono::seconds(10);

// A fresh context with the call deadline, not tied to the caller's.
struct CallContext {
  // The deadline is a fixed point in time, counted from construction: a context made at 12:00:00
  // expires at 12:00:10 even if the call starts later. So build it just before the call, and build
  // a new one per call, since gRPC does not allow a ClientContext to be reused.
  CallContext() { ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline); }
  grpc::ClientContext ctx;
};

// Puts the call's name before the wrapped gRPC error, as in "GetConfig call failed: ...", so that
// a caller's log shows which request broke.
lib::Error CallError(const char* what, const grpc::Status& st) {
  return lib::Errorf("%s call failed: %w", what, grpcclient::StatusError(st));
}

// "" and "null" leave the record as it is.
template <class R>
lib::Status DecodeOptional(const std::string& text, R& rec) {
  // Trimming comes first so that a text such as " null\n" also counts as null. The view points
  // into text, which must outlive the decoding.
  const std::string_view t = lib::TrimSpace(text);
  if (t.empty() || t == "null") return {};
  return lib::FromJSON(t, rec);
}

}  // namespace

// The quoted names are the JSON keys shared with the server, so renaming one changes the message
// format. The table is built once, on first use, and the language makes that safe across threads.
// StatusMessage is left out of the written text when empty; the other two keys are written even
// then.
const lib::RecordInfo& EventMessage::Describe() {
  using Self = EventMessage;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("EventMessage")
                                          .KESTOVA_FIELD(Message, "Message", kAlways)
                                          .KESTOVA_FIELD(StatusMessage, "StatusMessage", kOmitEmpty)
                                          .KESTOVA_FIELD(InitialData, "InitialData", kAlways)
                                          .Build();
  return info;
}

// Only Message is set, so the text carries Message and an InitialData with its default value, but
// no StatusMessage key.
std::string heartbeatAnswer() {
  EventMessage ack;
  ack.Message = "HEARTBEAT";
  return *lib::ToJSON(ack);  // texts only: the writer cannot fail
}

const lib::RecordInfo& Dataset::Describe() {
  using Self = Dataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Dataset")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(DisplayName, "displayName", kAlways)
                                          .KESTOVA_FIELD(IsVirtualSpecimen, "isVirtualSpecimen", kAlways)
                                          .KESTOVA_FIELD(IsDefault, "isDefault", kAlways)
                                          .Build();
  return info;
}

// Follows the same pattern as Dataset, whose records nest under "datasets". Only
// displayDescription is dropped when empty.
const lib::RecordInfo& Datasource::Describe() {
  using Self = Datasource;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Datasource")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(DisplayName, "displayName", kAlways)
                                          .KESTOVA_FIELD(DisplayDescription, "displayDescription", kOmitEmpty)
                                          .KESTOVA_FIELD(IconPNG, "iconPng", kAlways)
                                          .KESTOVA_FIELD(Datasets, "datasets", kAlways)
                                          .Build();
  return info;
}

// Builds the headers that tell the server which desktop is calling. grpcConnect hands this to the
// channel as a function, so the values are read from the app when that function runs, not frozen
// at connect time.
grpcclient::Metadata identityMetadata(const std::string& deviceID, const std::optional<std::string>& hostname) {
  // A missing hostname becomes "UNKNOWN", because the upper-casing covers the fallback too. A
  // hostname that is present but empty stays empty.
  const std::string host = lib::AsciiUpper(hostname ? *hostname : std::string("unknown"));
  // A slash in the device ID is the whole test: "pc1/7" gives TERMINAL_SERVER, "pc1" gives
  // DESKTOP. The x-class value does not depend on it.
  const std::string type = deviceID.find('/') != std::string::npos ? "TERMINAL_SERVER" : "DESKTOP";
  return {{"x-device-id", deviceID},
          {"x-class", "DESKTOP"},
          {"x-hostname", host},
          {"x-device-type", type},
          {"x-app-name", std::string(kAppName)},
          {"x-app-version", std::string(kAppVersion)}};
}

// Keeps a reference to the app, which therefore has to outlive the link.
Link::Link(App& app) : app_(app) {}

Link::~Link() {
  grpcStopEvents();
  // Managers that still wait in a stream end it at once, even when the
  // server does not answer the half-close.
  events_.EndAll();
}

// Returns a shared reference taken under the read lock. The caller works with it after the lock is
// gone, so a slow RPC never holds up grpcConnect or grpcDisconnect.
Link::ConnPtr Link::client() const {
  std::shared_lock g(connMu_);
  return conn_;
}

// Tells whether a connection object is held, not whether the server answers: a failed RPC leaves
// conn_ in place.
bool Link::connected() const { return client() != nullptr; }

// Checks the configured URL, picks the channel's security from it and publishes a new connection.
// Every failure returns before conn_ is touched, so an earlier connection survives a failed
// attempt unless the caller dropped it first, as grpcReconnect does.
lib::Status Link::grpcConnect() {
  app_.log->Debug("grpcConnect: Starting gRPC connection");
  // This is a copy, so a configuration change during the connect cannot mix old and new values.
  // url refers into it.
  const clientconfig::tConfig cfg = app_.config.Get();
  const std::string& url = cfg.ServerURL;
  if (url.empty()) {
    app_.log->Error("grpcConnect: ServerURL is not configured");
    return lib::Error("ServerURL is not configured");
  }
  auto addr = grpcclient::ParseServerURL(url);
  if (!addr.ok()) {
    app_.log->Error("grpcConnect: Invalid ServerURL", "url", url, "error", addr.error().message());
    return lib::Errorf("invalid ServerURL: %w", addr.error());
  }
  // A URL can parse well and still carry another scheme, so the two accepted ones are checked
  // here; the branches below rely on it and treat whatever is not http as https.
  if (addr->Scheme != "http" && addr->Scheme != "https") {
    app_.log->Error("grpcConnect: ServerURL must use http:// or https://", "url", url, "scheme", addr->Scheme);
    return lib::Errorf("ServerURL must start with http:// or https://, got: %s", url);
  }
  app_.log->Debug(lib::Sprintf("grpcConnect: Server address: %s (scheme: %s)", addr->Target, addr->Scheme));
  grpcclient::ChannelOptions o;
  o.Target = addr->Target;
  // The identity function captures the app, not this link, because the channel that holds it can
  // live on in running calls after the link is gone. The app must outlive those calls.
  App* app = &app_;
  o.IdentityFn = [app] { return identityMetadata(app->deviceID(), app->hostname()); };
  o.RootsFile = rootsFile_;
  // The scheme decides first and ValidateCert matters for https only: http with ValidateCert on
  // still gives kInsecure, while https gives kTLSVerified or kTLSUnverified.
  if (addr->Scheme == "http") {
    o.Security = grpcclient::Security::kInsecure;
    app_.log->Info("gRPC: Connecting without TLS (insecure)", "server", o.Target);
  } else if (cfg.ValidateCert) {
    o.Security = grpcclient::Security::kTLSVerified;
    app_.log->Info("gRPC: Connecting with TLS (certificate validation enabled)", "server", o.Target);
  } else {
    o.Security = grpcclient::Security::kTLSUnverified;
    app_.log->Info("gRPC: Connecting with TLS (certificate validation disabled)", "server", o.Target);
  }
  o.MaxReceiveMessageBytes = kMaxMessageBytes;
  o.MaxSendMessageBytes = kMaxMessageBytes;
  app_.log->Debug("grpcConnect: Creating gRPC client connection...");
  auto channel = grpcclient::NewChannel(o);
  if (!channel.ok()) {
    app_.log->Error("grpcConnect: Failed to connect to gRPC server", "error", channel.error().message(), "server",
                    o.Target);
    return lib::Errorf("failed to connect to gRPC server: %w", channel.error());
  }
  auto conn = std::make_shared<Conn>();
  conn->channel = *channel;
  conn->stub = ::Desktop::NewStub(conn->channel);
  {
    // The channel and stub are complete before the lock is taken, so a reader sees either the
    // former connection or the finished new one.
    std::unique_lock g(connMu_);
    conn_ = std::move(conn);
  }
  app_.log->Info("gRPC: Connection established successfully", "server", o.Target);
  return {};
}

// Safe to repeat: with no connection it logs and returns. Otherwise later calls fail with
// kNotInitialized, while those that already hold a reference run on.
void Link::grpcDisconnect() {
  app_.log->Debug("grpcDisconnect: Closing gRPC connection");
  ConnPtr old;
  {
    std::unique_lock g(connMu_);
    // The reference is moved out under the lock and released after it, so tearing down a channel
    // does not block readers in client().
    old = std::move(conn_);
    conn_.reset();
  }
  if (!old) {
    app_.log->Debug("grpcDisconnect: No active connection to close");
    return;
  }
  // Calls still running on the channel keep it until they end; a stream
  // of it is ended by grpcStopEvents.
  old.reset();
  app_.log->Info("gRPC: Connection closed");
}

// Replaces the connection only. Fetching the configuration and starting the Events work are steps
// of grpcInit.
lib::Status Link::grpcReconnect() {
  app_.log->Info("gRPC: Reconnecting...");
  {
    // Dropped before the attempt, so that a failed connect leaves no connection instead of one to
    // the former address.
    std::unique_lock g(connMu_);
    conn_.reset();
  }
  return grpcConnect();
}

void Link::grpcShutdown() {
  app_.log->Info("gRPC: Initiating shutdown");
  // Events stop before the connection goes, since dropping conn_ alone does not end a running
  // stream.
  grpcStopEvents();
  grpcDisconnect();
  app_.log->Info("gRPC: Shutdown completed");
}

// Only a failed connect makes this fail. A configuration that cannot be fetched is logged, and the
// Events work starts all the same.
lib::Status Link::grpcInit() {
  // Cleared first, so that a true value afterwards means a configuration arrived since this start
  // and not from an earlier one.
  configFetched_ = false;
  if (lib::Status st = grpcConnect(); !st.ok()) return lib::Errorf("gRPC connection initialization failed: %w", st.error());
  if (lib::Status st = grpcGetCurrentConfig(); !st.ok()) {
    app_.log->Error("Failed to get config after connection", "error", st.message());
  }
  grpcStartEvents();
  bool first = false;
  {
    // The flag is tested and set under one lock, so two starts at once cannot both count as the
    // first. The hook runs after the lock is released, and a failed connect never gets this far,
    // which leaves the upload for a later start.
    std::lock_guard g(app_.crashUploadLock);
    if (!app_.firstConnectDone) {
      app_.firstConnectDone = true;
      first = true;
    }
  }
  if (first) {
    app_.log->Info("gRPC: Checking for crash reports to upload");
    if (app_.hooks.checkAndUploadCrashReports) app_.hooks.checkAndUploadCrashReports();
  }
  return {};
}

lib::Status Link::grpcGetCurrentConfig() { return fetchConfig(/*closeStream=*/true); }

// With closeStream the current Events stream is half-closed first, to make the desktop register
// again; without it the stream is left alone. The half-close comes before the connection check, so
// it happens even if the fetch then fails.
lib::Status Link::fetchConfig(bool closeStream) {
  if (closeStream) {
    std::shared_ptr<EventsCall> stream = events_.Current();
    if (stream) {
      app_.log->Debug("GetConfig: closing Events stream to force re-registration");
      stream->CloseSend();
    }
  }
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  CallContext c;
  ::DesktopConfigResponse reply;
  if (grpc::Status st = conn->stub->GetConfig(&c.ctx, ::Empty(), &reply); !st.ok()) return CallError("GetConfig", st);
  // Decoding works on a copy, so a text that fails to parse leaves the shared configuration as it
  // was.
  clientconfig::JSONConfig cfg = app_.groupConfig.Get();
  if (lib::Status st = lib::FromJSON(reply.configjson(), cfg); !st.ok()) {
    return lib::Errorf("failed to unmarshal desktop config: %w", st.error());
  }
  // Stored before the steps below, so what they read through app_ is already the new
  // configuration.
  app_.groupConfig.Replace(cfg);
  configFetched_ = true;
  const clientconfig::JSONAPIServerConfig& api = cfg.APIServer;
  // Certificates and TLSVersions may be absent; they are then logged as 0 and as an empty list.
  const int certCount = api.Certificates ? static_cast<int>(api.Certificates->size()) : 0;
  const std::vector<std::string> tls = api.TLSVersions ? *api.TLSVersions : std::vector<std::string>{};
  app_.log->Info("Config received from server", "groupName", cfg.GroupName, "apiServerEnabled", api.Enabled,
                 "apiServerPort", api.Port, "apiServerCertificateCount", certCount, "apiServerTlsVersions", tls);
  if (app_.log->Enabled(logging::kDebug)) {
    // The password and the certificate keys are blanked in a second copy, because cfg still needs
    // them for apiServerHandler. The check on the debug level spares this work when the line would
    // not be logged.
    clientconfig::JSONConfig shown = cfg;
    shown.APIServer.AuthPassword.clear();
    if (shown.APIServer.Certificates) {
      for (clientconfig::JSONCertificate& c : *shown.APIServer.Certificates) c.Key.clear();
    }
    auto text = lib::ToJSON(shown);
    app_.log->Debug("Config received (full)", "config", text.ok() ? *text : std::string());
  }
  if (app_.hooks.updateHotkeyConfig) app_.hooks.updateHotkeyConfig(cfg.WindowsHotkeyEnabled, cfg.WindowsHotkey);
  // The device ID is settled before the tooltip is refreshed, so the tooltip can show the new one.
  updateEffectiveDeviceID(app_);
  if (app_.shell) app_.shell->updateTrayTooltip();
  if (app_.hooks.apiServerHandler) app_.hooks.apiServerHandler(cfg.APIServer);
  return {};
}

lib::Status Link::grpcStartOnlineTransaction(const std::string& datasetUUID, const std::string& customTransactionID,
                                             const std::string& customTransactionTimestamp) {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::StartOnlineTransactionRequest req;
  req.set_deviceid(app_.deviceID());
  req.set_datasetuuid(datasetUUID);
  req.set_customtransactionid(customTransactionID);
  req.set_customtransactiontimestamp(customTransactionTimestamp);
  ::StartOnlineTransactionResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->StartOnlineTransaction(&c.ctx, req, &reply); !st.ok()) {
    return CallError("StartOnlineTransaction", st);
  }
  return {};
}

lib::Status Link::grpcCompleteTransaction() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::Empty reply;
  CallContext c;
  if (grpc::Status st = conn->stub->CompleteTransaction(&c.ctx, ::Empty(), &reply); !st.ok()) {
    // The error text says CompleteOnlineTransaction although the RPC is CompleteTransaction;
    // search logs for the longer name. Cancel does the same.
    return CallError("CompleteOnlineTransaction", st);
  }
  return {};
}

lib::Status Link::grpcCancelTransaction() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::Empty reply;
  CallContext c;
  if (grpc::Status st = conn->stub->CancelTransaction(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("CancelOnlineTransaction", st);
  }
  return {};
}

// Can fail at three levels, checked in order: the call itself, an error text inside a successful
// reply, and the JSON in the reply.
lib::Result<ConfirmResult> Link::grpcGetTransactionConfirm() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::DocumentConfirmResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetTransactionConfirm(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("GetTransactionConfirm", st);
  }
  if (!reply.error().empty()) return lib::Errorf("server error: %s", reply.error());
  ConfirmResult out;
  // An empty or null text is no failure: the result then has a default Data, along with any
  // preview images.
  if (lib::Status st = DecodeOptional(reply.confirmdatajson(), out.Data); !st.ok()) {
    return lib::Errorf("failed to unmarshal confirm data: %w", st.error());
  }
  for (const auto& [k, v] : reply.previewimages()) out.PreviewImages.emplace(k, v);
  return out;
}

// Works like grpcGetTransactionConfirm, with the export record and its files in place of the
// confirmation and previews.
lib::Result<ExportResult> Link::grpcGetTransactionExport() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::DocumentExportResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetTransactionExport(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("GetTransactionExport", st);
  }
  if (!reply.error().empty()) return lib::Errorf("server error: %s", reply.error());
  ExportResult out;
  if (lib::Status st = DecodeOptional(reply.exportdatajson(), out.Data); !st.ok()) {
    return lib::Errorf("failed to unmarshal export data: %w", st.error());
  }
  for (const auto& [k, v] : reply.exportfiles()) out.ExportFiles.emplace(k, v);
  return out;
}

// The side goes to the server unchecked, and the image comes back exactly as sent; an empty one
// still counts as success.
lib::Result<std::string> Link::grpcGetTransactionScan(const std::string& side) {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::ScanRequest req;
  req.set_side(side);
  ::ScanResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetTransactionScan(&c.ctx, req, &reply); !st.ok()) {
    return CallError("GetTransactionScan", st);
  }
  if (!reply.error().empty()) return lib::Errorf("server error: %s", reply.error());
  return reply.imagedata();
}

lib::Result<std::vector<Datasource>> Link::grpcGetDataSources() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::DataSourcesResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetDataSources(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("GetDataSources", st);
  }
  auto parsed = json::Parse(reply.datasourcesjson());
  if (!parsed.ok()) return lib::Errorf("failed to parse data sources JSON: %w", parsed.error());
  std::vector<Datasource> out;
  // A JSON null means no data sources and gives an empty list. Any other value that is not an
  // array, such as an object, is an error.
  if (parsed->type() != json::Value::Type::kNull) {
    if (parsed->type() != json::Value::Type::kArray) {
      return lib::Errorf("failed to parse data sources JSON: %w", lib::Error("the text is not a list"));
    }
    for (json::Value& item : parsed->as_array()) {
      Datasource ds;
      // One item that does not decode fails the whole call: with a good first and a bad second
      // item the caller gets the error, not a list of one.
      if (lib::Status st = lib::FromValue(item, ds); !st.ok()) {
        return lib::Errorf("failed to parse data sources JSON: %w", st.error());
      }
      out.push_back(std::move(ds));
    }
  }
  app_.log->Info("gRPC GetDataSources: Data sources retrieved as JSON");
  return out;
}

lib::Result<std::string> Link::grpcGetCzEdokladyQRPrintReport() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::GetCzEdokladyQRPrintReportResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetCzEdokladyQRPrintReport(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("GetCzEdokladyQRPrintReport", st);
  }
  // A report the server could not make is an error, not an empty sheet.
  if (!reply.success()) return lib::Errorf("server error: %s", reply.error());
  return reply.htmlcontent();
}

// Hands on the validity text as the server wrote it, without reading it as a date.
lib::Result<std::string> Link::grpcGetCurrentCzEdokladyQRValidTo() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::GetCurrentCzEdokladyQRResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->GetCurrentCzEdokladyQR(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("GetCurrentCzEdokladyQR", st);
  }
  return reply.qrcodevalidto();
}

lib::Status Link::grpcRegenerateCzEdokladyQR() {
  ConnPtr conn = client();
  if (!conn) return lib::Error(kNotInitialized);
  ::RegenerateCzEdokladyQRResponse reply;
  CallContext c;
  if (grpc::Status st = conn->stub->RegenerateCzEdokladyQR(&c.ctx, ::Empty(), &reply); !st.ok()) {
    return CallError("RegenerateCzEdokladyQR", st);
  }
  // The success flag decides here, not the error text: a reply with success false and no text
  // still fails, with "server error: " and nothing after it.
  if (!reply.success()) return lib::Errorf("server error: %s", reply.error());
  return {};
}

}  // namespace kestova::desktop
