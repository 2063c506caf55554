#include "server/operations/tunnel/tunnel.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "httpclient/httpclient.h"
#include "httpclient/status_text.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/listener/listener_config.h"

namespace kestova::server::tunnel {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

const lib::RecordInfo& SupportToken::Describe() {
  using Self = SupportToken;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SupportToken")
      .KESTOVA_FIELD(serverUrl, "serverUrl", kOmitEmpty)
      .KESTOVA_FIELD(clientId, "clientId", kOmitEmpty)
      .Build();
  return info;
}

const lib::RecordInfo& WSMessage::Describe() {
  using Self = WSMessage;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("WSMessage")
      .KESTOVA_FIELD(Type, "type", kAlways)
      .KESTOVA_FIELD(RequestID, "requestId", kAlways)
      .KESTOVA_FIELD(Method, "method", kOmitEmpty)
      .KESTOVA_FIELD(Path, "path", kOmitEmpty)
      .KESTOVA_FIELD(Headers, "headers", kOmitEmpty)
      .KESTOVA_FIELD(Body, "body", kOmitEmpty)
      .KESTOVA_FIELD(Status, "status", kOmitEmpty)
      .KESTOVA_FIELD(Error, "error", kOmitEmpty)
      .Build();
  return info;
}

lib::Result<SupportToken> decodeSupportToken(std::string_view token) {
  std::string text;
  text.reserve(token.size());
  for (char c : token) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  auto raw = lib::Base64Decode(text);
  if (!raw.ok()) return lib::Errorf("error decoding base64: %w", raw.error());
  auto v = json::Parse(*raw);
  if (!v.ok()) return lib::Errorf("error parsing JSON: %w", v.error());
  if (!v->is_object()) return lib::Errorf("error parsing JSON: %w", lib::Error("the token is no JSON object"));
  SupportToken out;
  if (auto st = lib::FromValue(*v, out); !st.ok()) return lib::Errorf("error parsing JSON: %w", st.error());
  if (out.serverUrl.empty()) return lib::Error("serverUrl in token is empty");
  if (out.clientId.empty()) return lib::Error("clientId in token is empty");
  if (!out.serverUrl.starts_with("https://") && !out.serverUrl.starts_with("wss://")) {
    return lib::Error("serverUrl in token must use https or wss");
  }
  return out;
}

lib::Result<WSMessage> ParseWSMessage(std::string_view data) {
  auto v = json::Parse(data);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return lib::Error("message is no JSON object");
  WSMessage msg;
  if (auto st = lib::FromValue(*v, msg); !st.ok()) return st.error();
  return msg;
}

std::string EncodeWSMessage(const WSMessage& msg) {
  auto text = lib::ToJSON(msg);
  // Only texts, integers and bytes: the writer cannot fail.
  std::string out = text.ok() ? std::move(*text) : std::string();
  out.push_back('\n');
  return out;
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A header value that can go on the wire: no line break, no NUL.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Path and query of a request line: from "/", printable ASCII without
// spaces.
bool IsRequestTarget(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

constexpr std::string_view kHeavyRule =
    "═══════════════════════════════════════════════════════════";
constexpr std::string_view kLightRule =
    "───────────────────────────────────────────────────────────";

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? lib::AsciiUpper(std::string(1, c))[0] : lib::AsciiLower(std::string(1, c))[0];
    upper = c == '-';
  }
  return out;
}

// ---------------------------------------------------------------------------
// One WebSocket connection over TLS. After the handshake an I/O thread runs
// its operations; other threads start them there and wait for them. Close
// shuts the socket down from any thread, which ends every operation.

struct RemoteSupportClient::Conn {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws{ioc, tls};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  std::mutex writeMu;  // one whole message (or ping) at a time
  std::mutex pongMu;
  std::condition_variable pongCv;
  std::uint64_t pongs = 0;  // guarded by pongMu
  std::atomic<bool> closed{false};
  int fd = -1;

  ~Conn() {
    Close();
    work.reset();
    if (io.joinable()) io.join();
  }

  void StartIO() {
    fd = beast::get_lowest_layer(ws).native_handle();
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(pongMu);
        ++pongs;
      }
      pongCv.notify_all();
    });
    ioc.restart();
    work.emplace(net::make_work_guard(ioc));
    io = std::thread([this] { ioc.run(); });
  }

  // At once, without the closing handshake.
  void Close() {
    if (fd >= 0 && !closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }

  // Runs `start(handler)` on the I/O thread and waits for its end; past
  // `limit` (when positive) the connection is closed first.
  template <class Start>
  beast::error_code Run(lib::Duration limit, Start start) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    net::post(ioc, [start, done] { start([done](beast::error_code ec, auto&&...) { done->set_value(ec); }); });
    if (limit > lib::Duration::zero() && result.wait_for(limit) == std::future_status::timeout) {
      Close();
      result.wait();
      return net::error::timed_out;
    }
    return result.get();
  }

  std::uint64_t Pongs() {
    std::lock_guard lock(pongMu);
    return pongs;
  }
  bool WaitPong(std::uint64_t before, lib::Duration limit) {
    std::unique_lock lock(pongMu);
    return pongCv.wait_for(lock, limit, [&] { return pongs > before; });
  }
};

namespace {

struct PortalAddress {
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string hostHeader;
};

lib::Result<PortalAddress> ParsePortalURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else {
    return lib::Error("unsupported scheme");
  }
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, slash);
  PortalAddress a;
  a.target = slash < rest.size() ? std::string(rest.substr(slash)) : "/";
  if (authority.find('@') != std::string_view::npos) return lib::Error("user information in the URL");
  a.hostHeader = std::string(authority);
  a.port = "443";
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return lib::Error("missing \"]\" in host");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) a.port = std::string(after.substr(1));
    else if (!after.empty()) return lib::Error("invalid port");
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(authority.substr(0, colon));
    a.port = std::string(authority.substr(colon + 1));
  } else {
    a.host = std::string(authority);
  }
  if (a.host.empty()) return lib::Error("no host in the URL");
  if (a.port.empty() || !std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return lib::Error("invalid port");
  }
  return a;
}

// The loopback address of the listener: 127.0.0.1 for a wildcard or the
// IPv4 loopback, else ::1 when listed, else the first configured address.
std::string ReplayHost(const ListenerConfig& lc) {
  for (const std::string& a : lc.addresses) {
    if (a == "0.0.0.0" || a == "::" || a == "127.0.0.1" || a.empty()) return "127.0.0.1";
  }
  for (const std::string& a : lc.addresses) {
    if (a == "::1") return "[::1]";
  }
  if (lc.addresses.empty()) return "127.0.0.1";
  const std::string& first = lc.addresses.front();
  return first.find(':') != std::string::npos ? "[" + first + "]" : first;
}

// The DER form of the first certificate of a PEM text; "" when none.
std::string LeafDER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return {};
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

RemoteSupport::RemoteSupport(Options opts) : opts_(std::move(opts)) {}

RemoteSupport::~RemoteSupport() {
  Stop();
  loops_.Wait();
}

lib::Status RemoteSupport::Init(const std::string& token) {
  std::lock_guard lock(mu_);
  if (current_) {
    current_->Stop();
    current_.reset();
  }
  logging::Logger* log = opts_.logger;
  if (token.empty()) {
    if (log != nullptr) log->Info("Remote support token is not set");
    return {};
  }
  auto decoded = decodeSupportToken(token);
  if (!decoded.ok()) return lib::Errorf("error decoding support token: %w", decoded.error());
  auto client = std::make_shared<RemoteSupportClient>(token, *decoded, opts_);
  current_ = client;
  loops_.Go([client] { client->Start(); });
  if (log != nullptr) {
    log->Infof("Remote support client initialized (serverURL=%s, clientID=%s)", decoded->serverUrl, decoded->clientId);
  }
  return {};
}

void RemoteSupport::Stop() {
  std::lock_guard lock(mu_);
  if (current_) current_->Stop();
  current_.reset();
}

std::shared_ptr<RemoteSupportClient> RemoteSupport::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

RemoteSupportClient::RemoteSupportClient(std::string token, SupportToken decoded, const Options& opts)
    : token_(std::move(token)),
      serverURL_(std::move(decoded.serverUrl)),
      clientID_(std::move(decoded.clientId)),
      reconnectDelay_(opts.config->GetRemoteSupportReconnectDelay()),
      httpTimeout_(opts.config->GetRemoteSupportHTTPTimeout()),
      opts_(opts) {
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  stop_ = std::move(ctx);
  raiseStop_ = std::move(cancel);
}

RemoteSupportClient::~RemoteSupportClient() {
  control_.Stop();
  replays_.Stop();
}

std::string RemoteSupportClient::TunnelURL() const { return lib::Sprintf("%s/ws/tunnel/%s", serverURL_, clientID_); }

void RemoteSupportClient::Start() {
  logging::Logger* log = opts_.logger;
  for (;;) {
    if (stop_->Done()) {
      if (log != nullptr) log->Info("Remote support client stopped");
      break;
    }
    if (auto st = connect(); !st.ok()) {
      if (log != nullptr) log->Errorf("Error connecting to remote support: %v", st.error());
      stop_->WaitFor(reconnectDelay_);
      continue;
    }
    handleMessages();
  }
  // What was read is still answered (and dropped), then the tasks end.
  control_.Stop();
  replays_.Stop();
}

void RemoteSupportClient::Stop() {
  if (stopped_.exchange(true)) return;
  raiseStop_();
  std::unique_lock lock(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  connected_ = false;
}

bool RemoteSupportClient::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

lib::Status RemoteSupportClient::connect() {
  std::unique_lock lock(mu_);
  logging::Logger* log = opts_.logger;
  const std::string url = TunnelURL();
  if (log != nullptr) log->Debug("connect: start", "url", url);
  auto fail = [&](const lib::Error& cause) { return lib::Errorf("cannot connect to %s: %w", url, cause); };
  auto addr = ParsePortalURL(url);
  if (!addr.ok()) return fail(addr.error());

  auto conn = std::make_shared<Conn>();
  conn->tls.set_default_verify_paths();
  conn->tls.set_verify_mode(ssl::verify_peer);
  auto& tls_stream = conn->ws.next_layer();
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), addr->host.c_str())) {
    return fail(lib::Error("setting the TLS server name failed"));
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(addr->host));
  conn->ws.read_message_max(kMaxIncomingMessage);
  const std::string authorization = "Bearer " + token_;
  conn->ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "Kestova-Server");
    req.set(beast::http::field::authorization, authorization);
  }));

  tcp::resolver resolver(conn->ioc);
  websocket::response_type upgrade;
  beast::error_code result = net::error::would_block;
  std::string step = "resolving";
  resolver.async_resolve(addr->host, addr->port, [&](beast::error_code ec, tcp::resolver::results_type found) {
    if (ec) {
      result = ec;
      return;
    }
    step = "connecting";
    net::async_connect(beast::get_lowest_layer(conn->ws), found, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        result = ec2;
        return;
      }
      step = "TLS handshake";
      tls_stream.async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
        if (ec3) {
          result = ec3;
          return;
        }
        step = "WebSocket handshake";
        conn->ws.async_handshake(upgrade, addr->hostHeader, addr->target, [&](beast::error_code ec4) { result = ec4; });
      });
    });
  });
  const lib::Duration limit = opts_.config->GetRemoteSupportHandshakeTimeout();
  conn->ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (result == net::error::would_block) {
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).close(ignored);
    conn->ioc.restart();
    conn->ioc.run();
    if (log != nullptr) log->Debug("connect: handshake timed out", "url", url, "step", step);
    return fail(lib::Errorf("%s timed out after %s", step, lib::FormatDuration(limit)));
  }
  if (result) {
    if (log != nullptr) log->Debug("connect: failed", "url", url, "step", step);
    if (result == websocket::error::upgrade_declined) {
      return fail(lib::Errorf("bad handshake: status %d", upgrade.result_int()));
    }
    return fail(lib::Errorf("%s: %s", step, result.message()));
  }
  conn->StartIO();
  conn_ = conn;
  connected_ = true;
  if (log != nullptr) {
    log->Debug("connect: connected", "url", url);
    log->Infof("Connected to remote support portal: %s", url);
  }
  return {};
}

void RemoteSupportClient::clearConnection(const std::shared_ptr<Conn>& conn, bool drop) {
  std::unique_lock lock(mu_);
  if (conn_ != conn) return;
  connected_ = false;
  if (drop) conn_.reset();
}

void RemoteSupportClient::handleMessages() {
  logging::Logger* log = opts_.logger;
  std::shared_ptr<Conn> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) {
    if (log != nullptr) log->Debug("handleMessages: no connection");
    return;
  }
  auto [ping_ctx, end_ping] = lib::WithCancel(lib::Background());
  std::thread ping([this, conn, ctx = ping_ctx] { pingLoop(conn, ctx); });
  // The message read last, handed on to be handled once the next read is
  // under way: a write that its answer makes starts after that read, so a
  // failed write finds the read waiting and the connection stays with this
  // loop, instead of the read being refused at its start by the stream the
  // write left failed.
  std::optional<std::string> pending;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec = conn->Run(lib::Duration::zero(), [this, &conn, &buffer, &pending](auto handler) {
      conn->ws.async_read(buffer, std::move(handler));
      if (pending) control_.Post([this, data = *std::exchange(pending, std::nullopt)] { handleMessage(data); });
    });
    if (ec) {
      if (log != nullptr) log->Errorf("WebSocket error: %v", ec.message());
      clearConnection(conn, true);
      break;
    }
    pending = beast::buffers_to_string(buffer.data());
    if (log != nullptr) log->Debug("handleMessages: message read", "bytes", pending->size());
  }
  end_ping();
  ping.join();
  conn->Close();
}

void RemoteSupportClient::pingLoop(std::shared_ptr<Conn> conn, lib::ContextPtr done) {
  logging::Logger* log = opts_.logger;
  const lib::Duration interval = opts_.config->GetRemoteSupportPingInterval();
  while (!done->WaitFor(interval)) {
    const lib::Duration deadline = opts_.config->GetWebSocketWriteDeadline();
    const std::uint64_t before = conn->Pongs();
    beast::error_code ec;
    {
      std::lock_guard write(conn->writeMu);
      ec = conn->Run(deadline, [&conn](auto handler) { conn->ws.async_ping({}, std::move(handler)); });
    }
    if (ec) {
      if (log != nullptr) log->Debug("pingLoop: ping failed", "error", ec.message());
      return;
    }
    if (!conn->WaitPong(before, deadline)) {
      if (log != nullptr) log->Debug("pingLoop: no pong in time");
      return;
    }
    if (log != nullptr) log->Debug("pingLoop: pong received");
  }
}

void RemoteSupportClient::handleMessage(const std::string& data) {
  logging::Logger* log = opts_.logger;
  auto msg = ParseWSMessage(data);
  if (!msg.ok()) {
    if (log != nullptr) log->Errorf("Error parsing message: %v", msg.error());
    return;
  }
  if (log != nullptr) log->Debug("handleMessage: message parsed", "type", msg->Type, "requestId", msg->RequestID);
  if (msg->Type == "ping") {
    sendPong(msg->RequestID);
  } else if (msg->Type == "http_request") {
    if (!replays_.Post([this, m = std::move(*msg)] { handleHTTPRequest(m); }) && log != nullptr) {
      log->Debug("handleMessage: client stopped, request dropped");
    }
  } else if (log != nullptr) {
    log->Warnf("Unknown message type: %s", msg->Type);
  }
}

void RemoteSupportClient::handleHTTPRequest(const WSMessage& msg) {
  logging::Logger* log = opts_.logger;
  auto info = [log](const std::string& line) {
    if (log != nullptr) log->Info(line);
  };
  info(std::string(kHeavyRule));
  info("Remote Support HTTP Request");
  info(std::string(kHeavyRule));
  info(lib::Sprintf("Request ID: %s", msg.RequestID));
  info(lib::Sprintf("Method:     %s", msg.Method));
  info(lib::Sprintf("Path:       %s", msg.Path));
  info(lib::Sprintf("Headers:    %d headers", msg.Headers.size()));
  if (!msg.Body.empty()) info(lib::Sprintf("Body:       %d bytes", msg.Body.size()));
  info(std::string(kLightRule));

  const ListenerConfig lc = ReadListenerConfig(*opts_.config);
  const bool tls = !lc.certificates.empty();
  const std::string method = msg.Method.empty() ? "GET" : msg.Method;
  auto refuse = [&](const std::string& why) {
    if (log != nullptr) log->Debug("handleHTTPRequest: request not built", "requestId", msg.RequestID);
    sendHTTPResponse(msg.RequestID, 0, nullptr, "Error creating request: " + why);
  };
  if (!IsToken(method)) return refuse(lib::Sprintf("invalid method %q", method));
  if (!IsRequestTarget(msg.Path)) return refuse(lib::Sprintf("invalid path %q: it must begin with \"/\"", msg.Path));

  httpclient::Request req;
  req.Method = method;
  req.URL = lib::Sprintf("%s://%s:%d%s", tls ? "https" : "http", ReplayHost(lc), lc.port, msg.Path);
  req.Body.assign(msg.Body.begin(), msg.Body.end());
  req.StatusWhenTooLarge = true;
  req.Timeout = std::min(httpTimeout_, opts_.config->GetRemoteSupportHTTPTimeout());
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : msg.Headers) {
    if (!IsToken(name)) return refuse(lib::Sprintf("invalid header name %q", name));
    if (!IsFieldValue(value)) return refuse(lib::Sprintf("invalid header value for %q", name));
    headers[CanonicalHeaderName(name)] = value;
  }
  // The request goes to the listener whatever the portal named, with the
  // body's own length.
  for (const char* own : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect"}) headers.erase(own);
  headers["X-Remote-Support"] = "true";
  for (auto& [name, value] : headers) req.Header.emplace_back(name, value);
  // libcurl types a body as a form unless told.
  if (!headers.contains("Content-Type")) req.Header.emplace_back("Content-Type", "");
  if (log != nullptr) {
    log->Debug("handleHTTPRequest: request built", "requestId", msg.RequestID, "method", method, "path", msg.Path,
               "headers", headers.size(), "bytes", req.Body.size(), "tls", tls);
  }

  httpclient::ClientOptions co;
  co.Timeout = httpTimeout_;
  co.Proxy = httpclient::ProxyMode::kNone;
  co.MaxBodyBytes = kMaxReplyBody;
  co.FollowRedirects = false;
  co.Version = httpclient::HTTPVersion::kHTTP1;
  if (tls) {
    if (opts_.serverCertificates) {
      for (const std::string& pem : opts_.serverCertificates()) {
        if (std::string der = LeafDER(pem); !der.empty()) co.AcceptedLeaves.push_back(std::move(der));
      }
    }
    // No configured certificate can be read: no leaf is accepted.
    if (co.AcceptedLeaves.empty()) co.AcceptedLeaves.emplace_back();
  }
  auto res = httpclient::Client(std::move(co)).Do(lib::Background(), req);
  if (!res.ok()) {
    if (log != nullptr) log->Errorf("HTTP request failed: %v", res.error());
    sendHTTPResponse(msg.RequestID, 0, nullptr, "Error in HTTP request: " + res.error().message());
    return;
  }
  std::map<std::string, std::string> reply_headers;
  for (const auto& [name, value] : res->Header) reply_headers.emplace(CanonicalHeaderName(name), value);
  info(lib::Sprintf("Response:   %d %s", res->Status, httpclient::StatusText(res->Status)));
  info(lib::Sprintf("Headers:    %d headers", reply_headers.size()));
  if (res->BodyTooLarge) {
    const std::string why = lib::Sprintf("reply larger than %d bytes", kMaxReplyBody);
    if (log != nullptr) log->Errorf("Failed to read response body: %v", why);
    sendHTTPResponse(msg.RequestID, res->Status, nullptr, "Error reading response: " + why);
    return;
  }
  info(lib::Sprintf("Body:       %d bytes", res->Body.size()));
  info(std::string(kHeavyRule));
  WSMessage answer;
  answer.Type = "http_response";
  answer.RequestID = msg.RequestID;
  answer.Headers = std::move(reply_headers);
  answer.Body.assign(res->Body.begin(), res->Body.end());
  answer.Status = res->Status;
  if (log != nullptr) {
    log->Debug("handleHTTPRequest: reply read", "requestId", msg.RequestID, "status", res->Status, "bytes",
               res->Body.size());
  }
  sendMessage(answer);
}

void RemoteSupportClient::sendPong(const std::string& request_id) {
  WSMessage pong;
  pong.Type = "pong";
  pong.RequestID = request_id;
  sendMessage(pong);
}

void RemoteSupportClient::sendHTTPResponse(const std::string& request_id, int status,
                                           const std::map<std::string, std::string>* headers,
                                           const std::string& error) {
  WSMessage answer;
  answer.Type = "http_response";
  answer.RequestID = request_id;
  if (headers != nullptr) answer.Headers = *headers;
  answer.Status = status;
  answer.Error = error;
  sendMessage(answer);
}

void RemoteSupportClient::sendMessage(const WSMessage& msg) {
  logging::Logger* log = opts_.logger;
  std::shared_ptr<Conn> conn;
  bool connected;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
    connected = connected_;
  }
  if (!connected || !conn) {
    if (log != nullptr) log->Warn("Cannot send message - not connected");
    return;
  }
  const std::string text = EncodeWSMessage(msg);
  const lib::Duration deadline = opts_.config->GetWebSocketWriteDeadline();
  beast::error_code ec;
  {
    std::lock_guard write(conn->writeMu);
    ec = conn->Run(deadline, [&conn, &text](auto handler) {
      conn->ws.text(true);
      conn->ws.async_write(net::buffer(text), std::move(handler));
    });
  }
  if (ec) {
    if (log != nullptr) {
      log->Debug("sendMessage: write failed", "type", msg.Type, "requestId", msg.RequestID);
      log->Errorf("Error sending message: %v", ec.message());
    }
    clearConnection(conn, false);
    return;
  }
  if (log != nullptr) log->Debug("sendMessage: sent", "type", msg.Type, "requestId", msg.RequestID, "bytes", text.size());
}

}  // namespace kestova::server::tunnel
