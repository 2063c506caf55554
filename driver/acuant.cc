/*
 * Talks to the scanner's local service over HTTP with libcurl and over a WebSocket with Beast. The
 * HTTP calls go through Send, which makes one transfer and returns a status and body or an error;
 * each call then judges the status itself. Events arrive on the connection that ConnectWebSocket
 * opens, and Wait reads them one by one until one settles the wait asked for. That read blocks, so
 * the time-out, the context and CloseWebSocket all end it by shutting the socket down under it. A
 * wait needs an open connection, so ConnectWebSocket comes first, and again after a time-out or a
 * CloseWebSocket.
 */
#include "driver/acuant.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <random>
#include <thread>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/uuid.h"
#include "logging/logger.h"

namespace kestova::driver {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// The text is matched elsewhere: sendFullpageScannerError looks for "WebSocket is closing" to tell
// a cancelled scan from a failed one.
const lib::Error& ErrClosing() {
  static const lib::Error e("WebSocket is closing");
  return e;
}

// The AcuantClient constructor calls this, so that several clients, even ones built on different
// threads, share a single global set-up.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The user pointer of both callbacks. It lives on Send's stack for the length of the transfer, and
// ctx is borrowed from the caller's shared pointer.
struct Transfer {
  const lib::Context* ctx;
  std::uint64_t limit;  // 0: none
  std::string body;
  // Tells a stop at the limit from other write errors, which libcurl reports with the same code.
  bool tooLarge = false;
};

// libcurl delivers the body in pieces, and a return value other than the piece's length stops the
// transfer. The check precedes the append, so body never grows past the limit. With the default
// limit of 20905984 bytes, a body of 20905000 still takes a piece of 984 bytes but not one of 985.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->limit > 0 && t->body.size() + len > t->limit) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

// The caller's cancellation: libcurl asks at least once a second.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

// Codes are matched whole, not as bit masks, though they look like flags: 0x0C00, which is
// complete and error together, gives "UNKNOWN".
std::string_view eventTypeName(std::int64_t code) {
  switch (code) {
    case kEventHeartbeat: return "HEARTBEAT";
    case kEventPlatformStatusChanged: return "PLATFORM_STATUS_CHANGED";
    case kEventPlatformError: return "PLATFORM_ERROR";
    case kEventDocumentComplete: return "DOCUMENT_COMPLETE";
    case kEventDocumentError: return "DOCUMENT_ERROR";
    case kEventTransactionNew: return "TRANSACTION_NEW";
    case kEventTransactionComplete: return "TRANSACTION_COMPLETE";
    case kEventDocumentInserted: return "DOCUMENT_INSERTED";
    case kEventDocumentRemoved: return "DOCUMENT_REMOVED";
    case kEventDocumentMayBeRemoved: return "DOCUMENT_MAY_BE_REMOVED";
    case kEventDocumentFlip: return "DOCUMENT_FLIP";
    case kEventFirstSideClassified: return "FIRST_SIDE_CLASSIFIED";
    default: return "UNKNOWN";
  }
}

// An absent or null "eventType" leaves 0, which is kEventHeartbeat, so {"data":"x"} decodes
// without error and Wait reads on. {"eventType":1024} becomes kEventDocumentComplete (0x0400). An
// absent or null "data" leaves an empty text.
lib::Result<AcuantEvent> ParseAcuantEvent(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return lib::Errorf("decoding event: %w", v.error());
  if (!v->is_object()) return lib::Errorf("decoding event: expected an object, got %s", v->type_name());
  AcuantEvent ev;
  if (const json::Value* t = v->Find("eventType"); t != nullptr && !t->is_null()) {
    if (!t->is_number() || !t->as_number().is_int) return lib::Errorf("decoding event: \"eventType\" is not an integer");
    ev.EventType = t->as_number().i;
  }
  if (const json::Value* d = v->Find("data"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return lib::Errorf("decoding event: \"data\" is not a text");
    ev.Data = d->as_string();
  }
  return ev;
}

// One event connection. The reading task owns the stream; another task only
// sends a close frame on the raw socket and shuts it down (writeMu keeps
// two such closes apart), which makes a blocked read fail.
struct AcuantClient::Conn {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::mutex writeMu;
  bool shut = false;  // guarded by writeMu

  // Builds the close frame by hand because a read may be blocked inside ws on another thread, and
  // a Beast stream must not be used from two threads at once. The first Close or Shutdown wins;
  // later ones find shut set and do nothing.
  void Close(std::uint16_t code, std::string_view reason) {
    std::lock_guard g(writeMu);
    if (shut) return;
    shut = true;
    const int fd = beast::get_lowest_layer(ws).socket().native_handle();
    if (fd < 0) return;
    // A masked close frame (a client's frames are masked).
    std::string payload;
    // The status code goes first, high byte before low: 1000 is 0x03E8, so the bytes are 0x03 and
    // 0xE8.
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    // A control frame carries at most 125 bytes of payload; the code takes 2, which leaves 123 for
    // the reason.
    payload.append(reason.substr(0, 123));
    std::array<unsigned char, 4> mask{};
    std::random_device rd;
    for (auto& m : mask) m = static_cast<unsigned char>(rd());
    std::string frame;
    // The final-fragment bit (0x80) with the close opcode (0x8).
    frame.push_back(static_cast<char>(0x88));
    // The mask bit with the length, which fits the low 7 bits because the payload is at most 125.
    // "session ended" has 13 bytes, so the payload is 15, this byte is 0x8F and the whole frame is
    // 2 + 4 + 15 = 21 bytes.
    frame.push_back(static_cast<char>(0x80 | payload.size()));
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    // The send that follows does not block and its result is dropped: a full socket buffer may
    // lose the frame, but the shutdown still wakes the reader. MSG_NOSIGNAL keeps a broken
    // connection from raising SIGPIPE.
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
  }
  // The caller's context ended: no frame, the socket goes down.
  void Shutdown() {
    // Once this has set shut, a later Close sends no frame. That is why CancelFullpageScanner
    // closes the WebSocket before it cancels the context.
    std::lock_guard g(writeMu);
    if (shut) return;
    shut = true;
    const int fd = beast::get_lowest_layer(ws).socket().native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

AcuantClient::AcuantClient(std::string host, int httpPort, int wsPort, logging::Logger* log, AcuantClientOptions opts)
    : host_(std::move(host)), httpPort_(httpPort), wsPort_(wsPort), log_(log), opts_(opts) {
  CurlGlobalInit();
}

// No wait may still be running here, since Wait goes on using this object's mutex, log and options
// after its read has failed.
AcuantClient::~AcuantClient() {
  std::lock_guard g(wsMutex_);
  if (wsConn_) wsConn_->Close(1000, "session ended");
  wsConn_.reset();
}

std::string AcuantClient::baseURL() const { return lib::Sprintf("http://%s:%d", host_, httpPort_); }
std::string AcuantClient::wsURL() const { return lib::Sprintf("ws://%s:%d", host_, wsPort_); }

std::string AcuantClient::sessionToken() const {
  std::lock_guard g(tokenMu_);
  return sessionToken_;
}

// Returns an Answer for any HTTP status, so an error here means that no complete response was had.
// transportError is filled only when the transfer itself failed, not when the handle could not be
// made or the body was too large.
lib::Result<AcuantClient::Answer> AcuantClient::Send(const lib::ContextPtr& ctx, const char* method,
                                                      const std::string& url, BodyLimit limit,
                                                      std::string* transportError) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return lib::Errorf("creating request: %s", "cannot make a transfer handle");
  // Only kDocument sets a limit. Zero means none, so a MaxDocumentBytes of 0 lifts it as well.
  Transfer t{ctx.get(), limit == BodyLimit::kDocument ? opts_.MaxDocumentBytes : 0, {}, false};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // No header of our own: libcurl's "Accept" goes too.
  curl_slist* headers = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // This changes only the method word. The transfer stays one without a request body, so POST and
  // PUT go out empty.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (std::string_view(method) == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // An empty proxy overrides the proxy environment variables, which could otherwise send calls
  // meant for the local service elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, from name lookup to the last body byte. A RequestTimeout below one
  // millisecond becomes 0, which libcurl takes as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.RequestTimeout).count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line OnProgress would not run and a cancelled
  // context would not stop the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Must come before the clean-up, which frees the handle. It stays 0 when no response arrived,
  // and the error branch uses that to tell a failed request from a body cut short.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  // Checked before rc, because a stop in OnWrite also makes the transfer fail and would otherwise
  // show up as a plain write error.
  if (t.tooLarge) return lib::Errorf("reading response: document larger than 20 MiB");
  if (rc != CURLE_OK) {
    // An abort by OnProgress comes back as libcurl's own error, so the context's error is given
    // instead and callers can see a cancellation or a deadline.
    if (ctx->Done()) {
      *transportError = ctx->Err().message();
      return lib::Errorf("executing request: %w", ctx->Err().error());
    }
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    *transportError = why;
    // A failure after the status line arrived is one of reading the body.
    if (status != 0 && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE))
      return lib::Errorf("reading response: %s", why);
    return lib::Errorf("executing request: %s", why);
  }
  return Answer{status, std::move(t.body)};
}

// The client picks the session id itself and creates the session by a POST to the URL ending in
// it. sessionToken_ changes only after an accepted status, so a failed call keeps the earlier
// token; DeleteSession does not clear it either.
lib::Result<AcuantSession> AcuantClient::CreateSession(const lib::ContextPtr& ctx) {
  auto guid = lib::generateUUID();
  if (!guid.ok()) return lib::Errorf("creating request: %w", guid.error());
  const std::string url = baseURL() + "/sentinel/v1/session/" + *guid;
  log_->Debug("Acuant: CreateSession - creating HTTP request", "url", url);
  log_->Debug("Acuant: CreateSession - executing HTTP request...");
  std::string transport;
  auto res = Send(ctx, "POST", url, BodyLimit::kAll, &transport);
  if (!res.ok()) {
    if (!transport.empty()) log_->Debug("Acuant: CreateSession - HTTP request failed", "error", transport);
    return res.error();
  }
  log_->Debug("Acuant: CreateSession - got response", "status", res->Status);
  // Only a 405 with this text means that the scanner is taken; any other 405 falls through to the
  // general status error.
  if (res->Status == 405 && res->Body.find("Session already exists") != std::string::npos)
    return lib::Errorf("session already exists - another application may be using the scanner");
  if (res->Status != 200 && res->Status != 201) return lib::Errorf("unexpected status %d: %s", res->Status, res->Body);
  {
    std::lock_guard g(tokenMu_);
    sessionToken_ = *guid;
  }
  return AcuantSession{*guid};
}

lib::Status AcuantClient::DeleteSession(const lib::ContextPtr& ctx, const std::string& guid) {
  std::string transport;
  auto res = Send(ctx, "DELETE", baseURL() + "/sentinel/v1/session/" + guid, BodyLimit::kAll, &transport);
  if (!res.ok()) return res.error();
  if (res->Status != 200 && res->Status != 204) return lib::Errorf("unexpected status %d: %s", res->Status, res->Body);
  return {};
}

// The flag travels in the path, not in a body: with enabled set, the URL ends in
// auto-trigger/true.
lib::Status AcuantClient::SetAutoTrigger(const lib::ContextPtr& ctx, const std::string& guid, bool enabled) {
  std::string transport;
  auto res = Send(ctx, "PUT", lib::Sprintf("%s/sentinel/v1/session/%s/settings/auto-trigger/%t", baseURL(), guid, enabled),
                  BodyLimit::kAll, &transport);
  if (!res.ok()) return res.error();
  if (res->Status != 200) return lib::Errorf("unexpected status %d: %s", res->Status, res->Body);
  return {};
}

lib::Status AcuantClient::TriggerDocument(const lib::ContextPtr& ctx, const std::string& guid) {
  const std::string url = baseURL() + "/sentinel/v1/session/" + guid + "/document/trigger?unknown=false";
  std::string transport;
  auto res = Send(ctx, "POST", url, BodyLimit::kAll, &transport);
  if (!res.ok()) return res.error();
  // Logged before the status is judged, so that the body of a refusal reaches the log too.
  log_->Debug("Acuant: TriggerDocument response", "status", res->Status, "body", res->Body, "url", url);
  if (res->Status != 200 && res->Status != 201 && res->Status != 202)
    return lib::Errorf("unexpected status %d: %s", res->Status, res->Body);
  return {};
}

// The one call that applies the document limit. The whole document is held in memory and moved
// out, not copied.
lib::Result<std::string> AcuantClient::GetDocumentRaw(const lib::ContextPtr& ctx, const std::string& guid) {
  std::string transport;
  auto res = Send(ctx, "GET", baseURL() + "/sentinel/v1/session/" + guid + "/document", BodyLimit::kDocument, &transport);
  if (!res.ok()) return res.error();
  if (res->Status != 200) return lib::Errorf("unexpected status %d: %s", res->Status, res->Body);
  return std::move(res->Body);
}

// The caller holds wsMutex_. A wait in progress has its own shared pointer, so the Conn lives on
// until that wait returns.
void AcuantClient::closeLocked(std::uint16_t code, const char* reason) {
  if (wsConn_) wsConn_->Close(code, reason);
  wsConn_.reset();
}

// Resolving, connecting and the handshake run as a chain of asynchronous steps on the calling
// thread, so that one time-out spans all three. wsMutex_ is held throughout, so a CloseWebSocket
// from another thread waits for the outcome. After a failure wsConn_ is empty and a wait answers
// "WebSocket not connected".
lib::Status AcuantClient::ConnectWebSocket() {
  std::lock_guard g(wsMutex_);
  closeLocked(1000, "reconnecting");
  wsClosing_ = false;
  auto conn = std::make_shared<Conn>();
  // A marker for "the chain has not ended". The step that ends the chain overwrites it, so finding
  // it after run_for means a time-out.
  beast::error_code result = net::error::would_block;
  tcp::resolver resolver(conn->ioc);
  const std::string hostHeader = lib::Sprintf("%s:%d", host_, wsPort_);
  conn->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // A larger message makes the read fail, and with it the wait.
  conn->ws.read_message_max(opts_.MaxMessageBytes);
  resolver.async_resolve(host_, std::to_string(wsPort_), [&](beast::error_code ec, tcp::resolver::results_type r) {
    if (ec) {
      result = ec;
      return;
    }
    beast::get_lowest_layer(conn->ws).async_connect(r, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) {
        result = ec2;
        return;
      }
      conn->ws.async_handshake(hostHeader, "/", [&](beast::error_code ec3) { result = ec3; });
    });
  });
  conn->ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.HandshakeTimeout));
  if (result == net::error::would_block) {
    // The handshake time-out passed: end what still runs.
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    // The cancelled steps still have handlers to run, and these refer to locals of this function.
    // Returning before they have run would leave them with dangling references.
    conn->ioc.restart();
    conn->ioc.run();
    return lib::Errorf("connecting to WebSocket: %s", "handshake timed out");
  }
  if (result) return lib::Errorf("connecting to WebSocket: %s", result.message());
  // run_for stopped the io_context when it ran out of work; this makes it usable again.
  conn->ioc.restart();
  wsConn_ = std::move(conn);
  return {};
}

// wsClosing_ is set before the socket goes down, so a wait whose read fails because of it finds
// the flag and returns ErrClosing. Without a connection the call does nothing and leaves the flag
// alone.
void AcuantClient::CloseWebSocket() {
  std::lock_guard g(wsMutex_);
  if (!wsConn_ || wsClosing_) return;
  wsClosing_ = true;
  auto conn = std::move(wsConn_);
  wsConn_.reset();
  conn->Close(1000, "session ended");
}

bool AcuantClient::IsWebSocketClosing() const {
  std::lock_guard g(wsMutex_);
  return wsClosing_;
}

// The copied pointer keeps the Conn alive for the wait even after CloseWebSocket has dropped
// wsConn_.
std::shared_ptr<AcuantClient::Conn> AcuantClient::getWebSocketConn() const {
  std::lock_guard g(wsMutex_);
  if (wsClosing_) return nullptr;
  return wsConn_;
}

// Reads until an event settles the given kind of wait. Other events, heartbeats among them, are
// logged and dropped, so the next wait does not see them. The time-out spans the whole wait;
// events do not extend it.
lib::Result<ScanResult> AcuantClient::Wait(const lib::ContextPtr& ctx, lib::Duration timeout, WaitKind kind) {
  std::shared_ptr<Conn> conn = getWebSocketConn();
  if (!conn) return lib::Errorf("WebSocket not connected");
  // getFullpageScannerUserErrorMessage searches for parts of these texts, so a change of wording
  // can change what the operator is told.
  const char* wrap = "reading WebSocket: %w";
  const char* timeoutLine = "Acuant: platform ready timeout - closing WebSocket";
  switch (kind) {
    case WaitKind::kPlatformReady: break;
    case WaitKind::kInserted:
      wrap = "waiting for document insertion: %w";
      timeoutLine = "Acuant: document insertion timeout - closing WebSocket";
      break;
    case WaitKind::kComplete: timeoutLine = "Acuant: document complete timeout - closing WebSocket"; break;
    case WaitKind::kRemoved:
      wrap = "waiting for document removal: %w";
      timeoutLine = "Acuant: document removal timeout - closing WebSocket";
      break;
  }

  // The one-shot timer closes the connection under the blocked read.
  std::atomic<bool> timedOut{false};
  std::thread timer;
  lib::CancelFunc stopTimer = [] {};
  if (timeout.count() > 0) {
    auto [tctx, tcancel] = lib::WithCancel(lib::Background());
    stopTimer = tcancel;
    timer = std::thread([this, tctx = tctx, timeout, timeoutLine, &timedOut] {
      if (!opts_.Clock->SleepFor(timeout, *tctx)) return;
      // Set before the close, since CloseWebSocket also raises wsClosing_ and the reader must be
      // able to tell a time-out from a close asked for by someone else.
      timedOut = true;
      log_->Debug(timeoutLine);
      CloseWebSocket();
    });
  }
  const std::uint64_t hook = ctx->OnDone([conn] { conn->Shutdown(); });
  // Must run before each return below: the timer thread refers to timedOut on this stack, and
  // destroying a joinable std::thread ends the program. The timer is stopped before the join,
  // which would otherwise last the full time-out.
  auto finish = [&] {
    ctx->RemoveOnDone(hook);
    stopTimer();
    if (timer.joinable()) timer.join();
  };

  beast::flat_buffer buf;
  for (;;) {
    // A read appends to the buffer, so without this the new message would be glued to the one
    // before.
    buf.clear();
    beast::error_code ec;
    conn->ws.read(buf, ec);
    lib::Result<AcuantEvent> ev = lib::Errorf("reading WebSocket: %s", "no message");
    lib::Error readErr("");
    bool failed = false;
    if (ec) {
      failed = true;
      readErr = lib::Error(ec.message());
    } else {
      ev = ParseAcuantEvent(beast::buffers_to_string(buf.data()));
      if (!ev.ok()) {
        failed = true;
        readErr = ev.error();
        // 1007 is the close code for data that does not fit its message type. Closing the Conn
        // directly leaves wsClosing_ unset, so the caller gets the decoding error and not
        // ErrClosing.
        conn->Close(1007, "");
      }
    }
    if (failed) {
      finish();
      // The order of these checks decides the error. A time-out also sets wsClosing_, so it is
      // asked first; a cancelled context shows up as a mere socket error, so it goes before
      // readErr.
      if (timedOut) return lib::Errorf(wrap, lib::Error("operation timed out"));
      if (IsWebSocketClosing()) return ErrClosing();
      if (ctx->Done()) return lib::Errorf(wrap, ctx->Err().error());
      return lib::Errorf(wrap, readErr);
    }
    // The longest text is "0x", 16 digits and the end mark, 19 bytes. A heartbeat prints as
    // 0x0000.
    char code[32];
    std::snprintf(code, sizeof code, "0x%04llX", static_cast<unsigned long long>(ev->EventType));
    log_->Debug("Acuant WS event", "eventType", std::string(code), "eventTypeName", std::string(eventTypeName(ev->EventType)),
                "data", ev->Data);
    const std::int64_t t = ev->EventType;
    // Ends a wait of any kind, so it stands before the switch.
    if (t == kEventPlatformError) {
      finish();
      return lib::Errorf("platform error: %s", ev->Data);
    }
    switch (kind) {
      case WaitKind::kPlatformReady:
        if (t == kEventPlatformStatusChanged) {
          finish();
          return ScanResult{};
        }
        break;
      case WaitKind::kInserted:
        if (t == kEventDocumentError) {
          finish();
          return lib::Errorf("document error: %s", ev->Data);
        }
        // With auto-trigger the scanner may be ahead of the caller, so a scan already begun or
        // finished also proves that a document was inserted.
        if (t == kEventDocumentComplete || t == kEventTransactionComplete) {
          finish();
          log_->Info("Acuant: document already scanned");
          return ScanResult{};
        }
        if (t == kEventTransactionNew) {
          finish();
          log_->Info("Acuant: transaction started (auto-trigger active)");
          return ScanResult{};
        }
        if (t == kEventDocumentInserted) {
          finish();
          log_->Info("Acuant: document inserted");
          return ScanResult{};
        }
        if (t == kEventDocumentRemoved) log_->Debug("Acuant: document removed, waiting for insertion...");
        break;
      case WaitKind::kComplete:
        if (t == kEventDocumentError) {
          finish();
          return lib::Errorf("document error: %s", ev->Data);
        }
        if (t == kEventDocumentComplete || t == kEventTransactionComplete) {
          finish();
          return ScanResult{.Complete = true};
        }
        // Not an error: the caller has the document turned over and then waits for completion
        // again.
        if (t == kEventDocumentFlip) {
          finish();
          log_->Info("Acuant: document flip required for back side");
          return ScanResult{.FlipRequired = true};
        }
        break;
      case WaitKind::kRemoved:
        if (t == kEventDocumentError) {
          finish();
          return lib::Errorf("document error: %s", ev->Data);
        }
        if (t == kEventDocumentRemoved) {
          finish();
          log_->Info("Acuant: document removed");
          return ScanResult{};
        }
        break;
    }
  }
}

lib::Status AcuantClient::WaitForPlatformReady(const lib::ContextPtr& ctx, lib::Duration timeout) {
  auto r = Wait(ctx, timeout, WaitKind::kPlatformReady);
  if (!r.ok()) return r.error();
  return {};
}
lib::Status AcuantClient::WaitForDocumentInserted(const lib::ContextPtr& ctx, lib::Duration timeout) {
  auto r = Wait(ctx, timeout, WaitKind::kInserted);
  if (!r.ok()) return r.error();
  return {};
}
lib::Result<ScanResult> AcuantClient::WaitForDocumentComplete(const lib::ContextPtr& ctx, lib::Duration timeout) {
  return Wait(ctx, timeout, WaitKind::kComplete);
}
lib::Status AcuantClient::WaitForDocumentRemoved(const lib::ContextPtr& ctx, lib::Duration timeout) {
  auto r = Wait(ctx, timeout, WaitKind::kRemoved);
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace kestova::driver
