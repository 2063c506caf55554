/*
 * Keeps the driver's gRPC connection to the server and makes the single request calls over it.
 * Init stores settings and identity, makes the channel, fetches the configuration and starts the
 * event stream, in that order. Each call copies a shared pointer to the connection under linkMu_
 * and then runs without the lock, so a reconnect can swap the connection while a call still uses
 * the old one. The configuration and device list calls use conn_, the data and status calls
 * driverClient_; closing clears only conn_, so the latter then find a connection marked closed.
 */
#include "driver/grpc.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "driver/grpc_internal.h"
#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace {

constexpr auto kCallDeadline = std::chrono::seconds(10);
constexpr auto kStatusDeadline = std::chrono::seconds(5);

// The buffer is one byte longer than the longest name and starts zeroed, so the text is terminated
// even at full length. The name is upper-cased, but the fallback \"unknown\" is not.
std::string ReadHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0 || buf[0] == '\0') return "unknown";
  return lib::AsciiUpper(buf);
}

// The deadline is a fixed point in time, not a span, so it is set right before the call it limits.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::seconds d) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

}  // namespace

// Has the form of a failed call's error, so callers treat a closed connection like any other call
// that did not get through.
lib::Error ClosedConnError() {
  return grpcclient::StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
}

// The exit action is held as a function so that it can be replaced. The default, _exit, ends the
// process without running destructors or exit handlers.
GRPCLink::GRPCLink(Driver& d) : d_(d), exit_([](int code) { ::_exit(code); }) {}

GRPCLink::~GRPCLink() {
  // Comes first so that the device code lets go of this link before its parts are taken down.
  devices::ForgetDriverClient(this);
  grpcStopEvents();
  // Managers that still wait in a stream end it at once, even when the
  // server does not answer the half-close.
  events_.EndAll();
}

// The returned pointer shares ownership, so the connection lives on through the caller's request
// even if it is closed or replaced meanwhile. Null means not connected.
GRPCLink::ConnPtr GRPCLink::client() const {
  std::lock_guard g(linkMu_);
  return conn_;
}

std::string GRPCLink::deviceID() const {
  std::lock_guard g(linkMu_);
  return deviceID_;
}

std::string GRPCLink::hostname() const {
  std::lock_guard g(linkMu_);
  return hostname_;
}

// Fails only when no channel can be made, for example on a bad URL. The channel connects lazily,
// so an unreachable server shows first in the configuration request, which is only a warning here,
// and the event stream is started all the same.
lib::Status GRPCLink::Init(const LinkSettings& settings) {
  const std::string host = ReadHostname();
  std::string id = settings.DeviceID;
  if (id.empty()) {
    d_.log->Warn("Could not load machine GUID, using hostname as fallback");
    id = host;
  }
  {
    std::lock_guard g(linkMu_);
    settings_ = settings;
    hostname_ = host;
    deviceID_ = id;
  }
  d_.log->Debug("Device ID", "deviceID", id);
  d_.log->Debug("Hostname", "hostname", host);
  configFetched_ = false;
  if (lib::Status st = grpcConnect(); !st.ok()) return lib::Errorf("gRPC connection initialization failed: %w", st.error());
  if (lib::Status st = grpcGetCurrentConfig(""); !st.ok()) {
    d_.log->Warn("Failed to get config after connection", "error", st.message());
  }
  grpcStartEvents();
  return {};
}

std::string GRPCLink::DeviceID() const {
  std::lock_guard g(linkMu_);
  return deviceID_;
}

lib::Status GRPCLink::grpcConnect() {
  LinkSettings settings;
  grpcclient::Metadata identity;
  {
    // Settings and identity are copied together under the lock, and the slower work on the channel
    // is done without it.
    std::lock_guard g(linkMu_);
    settings = settings_;
    identity = {{"x-device-id", deviceID_},       {"x-class", "DRIVER"},
                {"x-hostname", hostname_},        {"x-device-type", "DRIVER"},
                {"x-app-name", std::string(kProgramName)}, {"x-app-version", "1.0.0"}};
  }
  const std::string& url = settings.ServerURL;
  if (url.empty()) return lib::Error("server URL is not configured");
  auto addr = ParseServerURL(url);
  if (!addr.ok()) {
    d_.log->Error("Invalid ServerURL", "url", url, "error", addr.error().message());
    return lib::Errorf("invalid ServerURL: %w", addr.error());
  }
  if (addr->Scheme != "http" && addr->Scheme != "https") {
    d_.log->Error("ServerURL must use http:// or https://", "url", url);
    return lib::Errorf("ServerURL must start with http:// or https://, got: %s", url);
  }
  d_.log->Debug("Connecting to gRPC server", "addr", addr->Target, "scheme", addr->Scheme);
  grpcclient::ChannelOptions o;
  o.Target = addr->Target;
  o.Identity = std::move(identity);
  o.RootsFile = rootsFile_;
  // The scheme is looked at before ValidateCert, so that setting has no effect on an http address.
  if (addr->Scheme == "http") {
    o.Security = grpcclient::Security::kInsecure;
    d_.log->Debug("Connecting without TLS (insecure)", "addr", o.Target);
  } else if (settings.ValidateCert) {
    o.Security = grpcclient::Security::kTLSVerified;
    d_.log->Debug("Connecting with TLS (certificate validation enabled)", "addr", o.Target);
  } else {
    o.Security = grpcclient::Security::kTLSUnverified;
    d_.log->Debug("Connecting with TLS (certificate validation disabled)", "addr", o.Target);
  }
  auto channel = grpcclient::NewChannel(o);
  if (!channel.ok()) {
    d_.log->Error("Failed to connect to gRPC server", "error", channel.error().message());
    return lib::Errorf("failed to connect to gRPC server: %w", channel.error());
  }
  // Each connection is a new object with its own closed and announced flags, so marking the old
  // one closed does not touch its successor.
  auto conn = std::make_shared<Conn>();
  conn->target = o.Target;
  conn->channel = *channel;
  conn->stub = ::DesktopDriver::NewStub(conn->channel);
  {
    std::lock_guard g(linkMu_);
    // A plain http connection leaves the TLS setting of an earlier https one as it was.
    if (o.Security != grpcclient::Security::kInsecure) linkTLSSettings_ = o.Security;
    // Both pointers change under one lock, so no reader sees one renewed and the other still old.
    conn_ = conn;
    driverClient_ = conn;
  }
  devices::SetDriverClient(this);
  // Made is not connected: the channel connects lazily, and a refused
  // handshake shows only in the calls. The first success says it.
  d_.log->Debug("gRPC channel created", "addr", o.Target);
  return {};
}

void GRPCLink::callSucceeded(const ConnPtr& conn) {
  // exchange returns the earlier value, so when several calls succeed at once just one of them
  // logs the connection, and a new connection is announced again.
  if (conn == nullptr || conn->announced.exchange(true)) return;
  d_.log->Info("Connected to gRPC server successfully", "addr", conn->target);
}

// Leaves driverClient_ alone and cancels nothing: requests already running hold their own pointer
// and finish or time out by themselves.
void GRPCLink::closeConn() {
  ConnPtr old;
  {
    std::lock_guard g(linkMu_);
    old = std::move(conn_);
    conn_.reset();
  }
  if (old) old->closed = true;
}

void GRPCLink::Disconnect() {
  // Done before the null check, so the event stream is stopped even when there is no connection to
  // close.
  grpcStopEvents();
  if (client() == nullptr) return;
  d_.log->Debug("Disconnecting from gRPC server...");
  closeConn();
  d_.log->Debug("Disconnected from gRPC server");
}

// If grpcConnect fails, conn_ stays null while driverClient_ still holds the closed connection. A
// configuration request then reports \"not initialized\", and SendMRZData reports that the
// connection is closing.
lib::Status GRPCLink::grpcReconnect() {
  d_.log->Info("gRPC: Reconnecting...");
  closeConn();
  return grpcConnect();
}

lib::Status GRPCLink::grpcGetCurrentConfig(const std::string& groupRequest, bool closeStream) {
  ConnPtr conn = client();
  if (conn == nullptr) return lib::Error("gRPC client is not initialized");
  // Ends only the sending side of the stream, and does so before waiting for configMu_, so another
  // fetch in progress does not delay it.
  if (closeStream) {
    std::shared_ptr<EventsCall> stream = events_.Current();
    if (stream) {
      d_.log->Debug("GetConfig: closing Events stream to force re-registration");
      CloseSending(*stream);
    }
  }
  // Held until the reply has been applied, so of two fetches the one that asked first cannot
  // overwrite the later one's result. The deadline is set after the wait and is not used up by it.
  std::lock_guard fetch(configMu_);
  grpc::ClientContext ctx;
  SetDeadline(ctx, kCallDeadline);
  if (!groupRequest.empty()) ctx.AddMetadata("x-group-request", groupRequest);
  ::DesktopConfigResponse reply;
  // The connection was picked before the wait for configMu_ and may have been closed since, so the
  // flag is checked now.
  grpc::Status st = conn->closed ? grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")
                                 : conn->stub->GetConfig(&ctx, ::Empty(), &reply);
  if (!st.ok()) return lib::Errorf("GetConfig request failed: %w", grpcclient::StatusError(st));
  callSucceeded(conn);
  clientconfig::JSONDriverConfig cfg;
  // A reply that cannot be decoded returns here, so the configuration already in use stays as it
  // is.
  if (lib::Status dec = lib::FromJSON(reply.configjson(), cfg); !dec.ok()) {
    return lib::Errorf("failed to unmarshal driver config: %w", dec.error());
  }
  lib::Time modifiedAt;
  const std::string& raw = reply.groupconfigmodifiedat();
  if (!raw.empty()) {
    auto t = lib::ParseRFC3339(raw);
    if (t.ok()) {
      modifiedAt = *t;
    } else {
      // The time stays zero but the raw text is still passed on, and the snapshot compares that
      // text first. The same unreadable stamp received twice therefore counts as unchanged the
      // second time.
      d_.log->Warn("Driver config timestamp parse failed", "value", raw, "error", t.error().message());
    }
  }
  configFetched_ = true;
  updateDriverConfig(d_, modifiedAt, raw, "", cfg);
  return {};
}

// An empty list is still sent, as a request without devices. Failures are only logged, because the
// caller gets no result.
void GRPCLink::UpdateConnectedDevices(const std::vector<devices::PeripheralInfo>& peripherals) {
  ConnPtr conn = client();
  if (conn == nullptr) {
    d_.log->Debug("UpdateConnectedDevices: gRPC client not initialized, skipping");
    return;
  }
  ::UpdateConnectedDevicesRequest req;
  for (const devices::PeripheralInfo& p : peripherals) {
    ::ConnectedDevice* c = req.add_devices();
    c->set_devicetype(p.DeviceType);
    c->set_deviceid(p.DeviceID);
    c->set_devicename(p.DeviceName);
    c->set_status(p.Status);
    c->set_firmwareversion(p.FirmwareVersion);
    c->set_additionalinfo(p.AdditionalInfo);
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx, kCallDeadline);
  ::Empty res;
  const int count = static_cast<int>(peripherals.size());
  grpc::Status st = conn->stub->UpdateConnectedDevices(&ctx, req, &res);
  if (!st.ok()) {
    d_.log->Warn("UpdateConnectedDevices failed", "error", grpcclient::StatusError(st).message(), "deviceCount", count);
    return;
  }
  callSucceeded(conn);
  d_.log->Debug("UpdateConnectedDevices sent successfully", "deviceCount", count);
}

lib::Status GRPCLink::SendMRZData(const std::string& readerID, const std::vector<std::string>& lines) {
  ConnPtr conn;
  {
    std::lock_guard g(linkMu_);
    conn = driverClient_;
  }
  if (conn == nullptr) {
    d_.log->Warn("SendMRZData: gRPC client is not connected");
    return lib::Error("gRPC client is not connected");
  }
  // Logs the number of lines and not their content, which is data read from a document.
  d_.log->Info("SendMRZData: sending MRZ data", "readerID", readerID, "lines", static_cast<int>(lines.size()));
  lib::Status result;
  if (conn->closed) {
    result = ClosedConnError();
  } else {
    grpc::ClientContext ctx;
    SetDeadline(ctx, kCallDeadline);
    ::MRZDataRequest req;
    req.set_readerid(readerID);
    for (const std::string& l : lines) req.add_mrzlines(l);
    ::Empty res;
    grpc::Status st = conn->stub->SendMRZData(&ctx, req, &res);
    if (!st.ok()) result = grpcclient::StatusError(st);
  }
  if (!result.ok()) {
    d_.log->Error("SendMRZData: failed to send MRZ data", "error", result.message());
    return result;
  }
  callSucceeded(conn);
  d_.log->Info("SendMRZData: MRZ data sent successfully");
  return {};
}

// Has three outcomes: no value when there is no connection object at all, an error status when the
// connection is closed or the call fails, and an OK status once the server has accepted the data.
// It logs no failure itself, so that is left to the caller, who also chooses the deadline.
std::optional<lib::Status> GRPCLink::SendFullpageScannerData(const FullpageScannerData& data, lib::Duration deadline) {
  ConnPtr conn;
  {
    std::lock_guard g(linkMu_);
    conn = driverClient_;
  }
  if (conn == nullptr) return std::nullopt;
  if (conn->closed) return lib::Status(ClosedConnError());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  ::FullpageScannerDataRequest req;
  req.set_transactionid(data.TransactionID);
  req.set_provider(data.Provider);
  req.set_documentdatajson(data.DocumentDataJSON);
  req.set_error(data.Error);
  ::Empty res;
  grpc::Status st = conn->stub->SendFullpageScannerData(&ctx, req, &res);
  if (!st.ok()) return lib::Status(grpcclient::StatusError(st));
  callSucceeded(conn);
  return lib::Status();
}

// Nothing is returned, so a lost message shows only in the log, together with its text. The
// shorter deadline limits how long the caller can be held up.
void GRPCLink::SendStatusMessage(const std::string& text) {
  ConnPtr conn;
  {
    std::lock_guard g(linkMu_);
    conn = driverClient_;
  }
  if (conn == nullptr) {
    d_.log->Debug("SendStatusMessage: gRPC client is not connected, skipping");
    return;
  }
  lib::Status result;
  if (conn->closed) {
    result = ClosedConnError();
  } else {
    grpc::ClientContext ctx;
    SetDeadline(ctx, kStatusDeadline);
    ::DriverStatusMessageRequest req;
    req.set_statusmessage(text);
    ::Empty res;
    grpc::Status st = conn->stub->SendStatusMessage(&ctx, req, &res);
    if (!st.ok()) result = grpcclient::StatusError(st);
  }
  if (!result.ok()) {
    d_.log->Warn("SendStatusMessage: failed to send status message", "error", result.message(), "message", text);
    return;
  }
  callSucceeded(conn);
  d_.log->Debug("SendStatusMessage: status message sent", "message", text);
}

std::unique_ptr<ServerLink> NewGRPCLink(Driver& d) { return std::make_unique<GRPCLink>(d); }

}  // namespace kestova::driver
