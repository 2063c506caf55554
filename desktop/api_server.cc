/*
 * Serves a small HTTP or HTTPS interface on the loopback addresses through which local programs
 * start, poll and cancel transactions. Applying settings stops a running server and starts a new
 * one, which opens its listeners and gives each listener and each connection a thread of its own.
 * A connection thread parses a request, hands it to the routes, and writes back the reply they
 * return. The routes reach the rest of the program through replaceable functions, the window shell
 * and the shared start status. Stopping relies on one mutex, a flag and a count of running
 * connections, so the order of its steps matters.
 */
#include "desktop/api_server.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "lib/base64.h"
#include "lib/context.h"
#include "lib/format.h"
#include "lib/query.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "sslutil/sslutil.h"

namespace kestova::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using namespace std::chrono_literals;

// The description is built on the first call and shared afterwards; a function-local static is
// initialised once even when several connection threads arrive together.
const lib::RecordInfo& apiServerResponse::Describe() {
  using Self = apiServerResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiServerResponse")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(StatusInt, "statusInt", kOmitEmpty)
                                          .KESTOVA_FIELD(Message, "message", kOmitEmpty)
                                          .KESTOVA_FIELD(Data, "data", kOmitEmpty)
                                          .Build();
  return info;
}

// ---- The last export

namespace {
// Together with the number of polls this sets the longest wait of a legacy start: 480 × 500 ms =
// 240 s, the four minutes named in the timeout message. Change all three together.
constexpr lib::Duration kLegacyPollInterval = lib::Duration(500ms);
constexpr int kLegacyPolls = 480;
constexpr auto kStopLimit = 5s;
}  // namespace

// The functions look at `app.link` and the hooks on each call, so a link set later is picked up.
// They hold `app` by reference, so it must outlive them.
APIServerDeps APIServerDeps::ForApp(App& app) {
  APIServerDeps d;
  d.startOnlineTransaction = [&app](const std::string& dataset, const std::string& id, const std::string& ts) {
    if (!app.link) return lib::Status(lib::Error("gRPC Desktop client is not initialized"));
    return app.link->grpcStartOnlineTransaction(dataset, id, ts);
  };
  d.cancelTransaction = [&app] {
    if (!app.link) return lib::Status(lib::Error("gRPC Desktop client is not initialized"));
    return app.link->grpcCancelTransaction();
  };
  d.getDataSources = [&app]() -> lib::Result<std::vector<Datasource>> {
    if (!app.link) return lib::Error("gRPC Desktop client is not initialized");
    return app.link->grpcGetDataSources();
  };
  d.exportCacheGet = [&app]() -> std::optional<std::string> {
    // Without a hook the answer is the same as for an export that has not arrived, which GET
    // reports as "no_data".
    if (!app.hooks.exportCacheGet) return std::nullopt;
    return app.hooks.exportCacheGet();
  };
  d.clearExportCache = [&app] {
    if (app.hooks.clearExportCache) app.hooks.clearExportCache();
  };
  return d;
}

// ---- Request parts

namespace {

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // Hashing first gives two texts of equal length whatever the inputs were, which CRYPTO_memcmp
  // needs. If either hash fails, the texts count as different and access is refused.
  const std::optional<std::string> da = sslutil::SHA256Hex(a), db = sslutil::SHA256Hex(b);
  if (!da || !db) return false;
  return CRYPTO_memcmp(da->data(), db->data(), da->size()) == 0;
}

}  // namespace

// Splits the target at the first '?'. The path is kept as sent, without unescaping, so an escaped
// spelling of an endpoint does not match it.
APIRequestTarget parseRequestTarget(std::string_view target) {
  APIRequestTarget t;
  const std::size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::size_t pos = 0;
  // `pos` ends one past the end, which stops the loop. For "a=1&b" the pairs are "a=1" (pos
  // becomes 4) and "b" (pos becomes 6, beyond the size of 5).
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    // A pair with a semicolon is not a pair of this form.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without '=' the whole pair is the name and its value is empty. A pair whose escapes cannot
    // be decoded is dropped alone, and the others still count.
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = lib::QueryUnescape(pair.substr(0, eq));
    const std::optional<std::string> value =
        eq == std::string_view::npos ? std::optional<std::string>("") : lib::QueryUnescape(pair.substr(eq + 1));
    if (!name || !value) continue;
    t.query.emplace(*name, *value);  // the first value stays
  }
  return t;
}

// Returns name and password, or nothing when the scheme, the base64 or the colon is missing;
// Authorized treats nothing as a refusal.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    const char a = header[i], b = kPrefix[i];
    // Setting bit 0x20 compares letters without regard to case, so "BASIC " passes. It would also
    // turn a zero byte into a space, hence the second test on real spaces.
    if ((a | 0x20) != (b | 0x20) || (a == ' ') != (b == ' ')) return std::nullopt;
  }
  lib::Result<std::string> raw = lib::Base64Decode(header.substr(kPrefix.size()));
  if (!raw.ok()) return std::nullopt;
  // Splits at the first colon, so a password may contain colons: "user:a:b" gives "user" and
  // "a:b".
  const std::size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(raw->substr(0, colon), raw->substr(colon + 1));
}

// Checks the 8-4-4-4-12 form, with hyphens at 8, 13, 18 and 23. Capital hex digits are refused,
// and Dataset then does not take the text for a UUID.
bool isLowerCaseUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// ---- The HTTP server

namespace {

struct Request {
  std::string method;
  APIRequestTarget target;
  std::optional<std::string> authorization;
};

// What a handler wants sent. Handlers fill this in and never touch the socket; ServeOn turns it
// into an HTTP response and adds the length and keep-alive fields.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool logWriteFailure = false;
};

using Handler = std::function<Reply(const Request&, const lib::ContextPtr& stop)>;

// Movable while being set up, but its address must stay fixed once its thread runs, because the
// thread works on a reference to it.
struct Listener {
  std::string family;  // "IPv4", "IPv6"
  std::string addr;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
};

}  // namespace

// Blocking Asio: a thread per listener and per connection. Shutdown closes
// the listeners, then the idle connections, and waits for the busy ones.
struct APIServer::HTTPServer : std::enable_shared_from_this<APIServer::HTTPServer> {
  logging::Logger* log = nullptr;
  Handler handler;
  asio::io_context io;
  std::vector<std::unique_ptr<ssl::context>> tls;  // none: plain HTTP; the first is the default
  std::vector<Listener> listeners;
  lib::ContextPtr stop;  // ended when the server is dropped: requests waiting end
  lib::CancelFunc fireStop;

  std::mutex mu;  // the connections' lock
  std::condition_variable cv;
  bool shuttingDown = false;          // guarded by mu
  int active = 0;                     // guarded by mu: connection threads running
  std::uint64_t nextID = 1;           // guarded by mu
  std::map<std::uint64_t, std::pair<int, bool>> conns;  // guarded by mu: fd and whether idle

  // `stop` is a child of the background context, so it ends only through `fireStop`, which Kill
  // calls.
  HTTPServer() { std::tie(stop, fireStop) = lib::WithCancel(lib::Background()); }

  // Opens, binds and listens without accepting yet. The listener is stored only when the required
  // steps succeed, so after success `listeners.back()` is the new one, and after failure the list
  // is unchanged.
  lib::Status Listen(const std::string& family, const std::string& host, int port) {
    Listener l;
    l.family = family;
    l.addr = family == "IPv6" ? lib::Sprintf("[%s]:%d", host, port) : lib::Sprintf("%s:%d", host, port);
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) return lib::Errorf("listen tcp %s: %s", l.addr, ec.message());
    // Must precede the cast below, which would wrap: 65536 would become port 0, meaning a port
    // picked by the system.
    if (port < 0 || port > 65535) return lib::Errorf("listen tcp %s: invalid port", l.addr);
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    l.acceptor = std::make_unique<tcp::acceptor>(io);
    if (l.acceptor->open(ep.protocol(), ec); ec) return lib::Errorf("listen tcp %s: socket: %s", l.addr, ec.message());
    // Lets a restart bind the same port again while connections of the previous server are still
    // in TIME_WAIT.
    l.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // Keeps the IPv6 socket to IPv6, so it does not compete with the separate IPv4 listener for
    // the same port.
    if (ip.is_v6()) l.acceptor->set_option(asio::ip::v6_only(true), ec);
    if (l.acceptor->bind(ep, ec); ec) return lib::Errorf("listen tcp %s: bind: %s", l.addr, ec.message());
    if (l.acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
      return lib::Errorf("listen tcp %s: listen: %s", l.addr, ec.message());
    }
    listeners.push_back(std::move(l));
    return {};
  }

  // Call once, after the last Listen and after `handler` is set: the threads hold references into
  // the vector, which growth would invalidate, and they read `handler` without a lock. The
  // captured `self` keeps the server alive while they run.
  void Serve() {
    auto self = shared_from_this();
    for (Listener& l : listeners) {
      l.thread = std::thread([self, &l] { self->AcceptLoop(l); });
    }
  }

  void AcceptLoop(Listener& l) {
    log->Info(lib::Sprintf("API Server: Starting on %s loopback", l.family), "addr", l.addr);
    for (;;) {
      tcp::socket sock(io);
      beast::error_code ec;
      l.acceptor->accept(sock, ec);
      {
        // The flag is looked at before the error, because CloseListeners ends a blocked accept by
        // making it fail; a normal stop is therefore not logged as a failure.
        std::lock_guard g(mu);
        if (shuttingDown) return;
      }
      if (ec) {
        // These concern a single attempt, not the listener, so accepting goes on at once.
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: give the busy connections a moment to end.
          if (stop->WaitFor(10ms)) return;
          continue;
        }
        // Any other error ends this listener's thread, while a second listener keeps serving.
        log->Error(lib::Sprintf("API Server: %s failed", l.family), "error", ec.message());
        return;
      }
      StartConnection(std::move(sock));
    }
  }

  void StartConnection(tcp::socket sock) {
    std::uint64_t id;
    {
      // The flag is tested and the connection counted under one lock, so once a stop has set the
      // flag no new connection can be added to those it waits for.
      std::lock_guard g(mu);
      if (shuttingDown) return;
      id = nextID++;
      // Entered as idle, so that a stop can also interrupt a TLS handshake or the wait for the
      // first request.
      conns[id] = {sock.native_handle(), true};
      ++active;
    }
    auto self = shared_from_this();
    std::thread([self, id, s = std::make_shared<tcp::socket>(std::move(sock))] {
      self->Connection(id, *s);
      {
        // Forgotten before it closes, so that no stop shuts a reused descriptor.
        std::lock_guard g(self->mu);
        self->conns.erase(id);
      }
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
      // The count drops last, after the socket is closed, because Shutdown and Kill take zero to
      // mean that no connection still uses the handler or what it refers to.
      std::lock_guard g(self->mu);
      --self->active;
      self->cv.notify_all();
    }).detach();
  }

  // Marks the connection idle or busy; false when it should end.
  bool SetIdle(std::uint64_t id, bool idle) {
    // Shutdown sets its flag and walks the connections under this same lock. A connection is
    // therefore either seen as idle and woken, or sees the flag here when it turns idle and ends
    // by itself.
    std::lock_guard g(mu);
    if (auto it = conns.find(id); it != conns.end()) it->second.second = idle;
    return !(idle && shuttingDown);
  }

  void Connection(std::uint64_t id, tcp::socket& sock) {
    if (tls.empty()) {
      ServeOn(id, sock);
      return;
    }
    // The handshake starts with the first certificate; ChooseCertificate may swap it once the
    // client has named a host. The stream only refers to the socket, which StartConnection's
    // thread closes.
    ssl::stream<tcp::socket&> stream(sock, *tls.front());
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      log->Debug("API Server: TLS handshake failed", "error", ec.message());
      return;
    }
    ServeOn(id, stream);
    // Sends the TLS closing notice, so the client can tell a finished connection from a cut one.
    // An error is ignored because the socket is closed next anyway.
    stream.shutdown(ec);
  }

  template <class Stream>
  void ServeOn(std::uint64_t id, Stream& stream) {
    // Lives outside the loop because a read may take in the beginning of the next request, which
    // the next round then needs.
    beast::flat_buffer buf;
    for (;;) {
      if (!SetIdle(id, true)) return;
      // A Beast parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // At most 1 MiB of body. A larger one makes the read fail, and the connection then closes
      // without an answer.
      parser.body_limit(1 << 20);
      beast::error_code ec;
      http::read(stream, buf, parser, ec);
      if (ec) return;
      // From here until the next round a graceful stop leaves the connection alone, so the answer
      // can still be written.
      SetIdle(id, false);
      const http::request<http::string_body>& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      r.target = parseRequestTarget(std::string_view(req.target().data(), req.target().size()));
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        r.authorization = std::string(it->value());
      }
      Reply reply = handler(r, stop);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so the body must be in place first. Without it the
      // client could not tell where an answer ends on a kept-alive connection.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec) {
        if (reply.logWriteFailure) log->Error("API Server: Failed to write response", "error", ec.message());
        return;
      }
      if (!req.keep_alive()) return;
    }
  }

  // Requires `shuttingDown` to be set, or the accept loops would report an error. Call it without
  // `mu`: the accept threads take that lock, and joining them while holding it would deadlock. A
  // second call finds nothing left to do.
  void CloseListeners() {
    for (Listener& l : listeners) {
      // Shutting the socket down wakes the thread blocked in accept. The descriptor is closed only
      // after the join, so it cannot be reused while that thread still works with it.
      if (l.acceptor && l.acceptor->is_open()) ::shutdown(l.acceptor->native_handle(), SHUT_RDWR);
    }
    for (Listener& l : listeners) {
      if (l.thread.joinable()) l.thread.join();
      beast::error_code ec;
      if (l.acceptor) l.acceptor->close(ec);
    }
  }

  // Closes the listeners and the idle connections, then waits up to `limit`
  // for the busy ones.
  lib::Status Shutdown(std::chrono::nanoseconds limit) {
    {
      std::lock_guard g(mu);
      shuttingDown = true;
    }
    CloseListeners();
    // The lock stays held over the walk, so no connection can leave the map and close its
    // descriptor in between. The wait below releases it to let the threads finish.
    std::unique_lock lock(mu);
    for (const auto& [id, c] : conns) {
      if (c.second) ::shutdown(c.first, SHUT_RDWR);
    }
    // A busy connection ends after its answer; an idle one wakes from its read.
    if (!cv.wait_for(lock, limit, [&] { return active == 0; })) return lib::Error("context deadline exceeded");
    return {};
  }

  // Ends everything: waiting requests give up, every connection closes.
  void Kill() {
    // Comes first, so that a legacy start sleeping between polls gives up at once instead of
    // holding up the wait below.
    fireStop();
    {
      std::lock_guard g(mu);
      shuttingDown = true;
    }
    CloseListeners();
    std::unique_lock lock(mu);
    // Shuts down busy connections as well, and repeats every 100 ms until the last thread is gone.
    // There is no time limit, so a handler that does not return keeps the caller here.
    for (;;) {
      for (const auto& [id, c] : conns) ::shutdown(c.first, SHUT_RDWR);
      if (cv.wait_for(lock, 100ms, [&] { return active == 0; })) return;
    }
  }
};

// ---- TLS

namespace {

struct TLSContexts {
  std::vector<std::unique_ptr<ssl::context>> ctx;
};

// Picks the certificate for the host name the client sent (SNI). `arg` is the list of contexts
// that BuildTLS registered.
int ChooseCertificate(SSL* s, int*, void* arg) {
  auto* all = static_cast<std::vector<std::unique_ptr<ssl::context>>*>(arg);
  const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  // Without a name, or with a single certificate, there is nothing to choose and the default
  // stays.
  if (name == nullptr || all->size() < 2) return SSL_TLSEXT_ERR_OK;
  for (const auto& c : *all) {
    X509* cert = SSL_CTX_get0_certificate(c->native_handle());
    if (cert != nullptr && X509_check_host(cert, name, 0, 0, nullptr) == 1) {
      SSL_set_SSL_CTX(s, c->native_handle());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  // A name that fits no certificate also keeps the first one; the handshake goes on and the client
  // judges the certificate itself.
  return SSL_TLSEXT_ERR_OK;
}

// Reads certificates until the text yields no more. The caller owns the returned pointers and must
// free each of them; an empty list means that nothing could be read.
lib::Result<std::vector<X509*>> ReadCAs(const std::string& pem) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return lib::Error("out of memory");
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.push_back(x);
  }
  // Reaching the end of the text leaves an error in OpenSSL's queue of this thread, where it could
  // be mistaken for the cause of a later failure.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

// Fills `out` with one context for each certificate, in the configured order, so the first becomes
// the default. Needs at least one certificate, which apiServerStart checks; on an error the caller
// drops the partly filled list.
lib::Status BuildTLS(const clientconfig::JSONAPIServerConfig& cfg, logging::Logger* log,
                     std::vector<std::unique_ptr<ssl::context>>& out) {
  const std::vector<clientconfig::JSONCertificate>& certs = *cfg.Certificates;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* n = c->native_handle();
    SSL_CTX_set_min_proto_version(n, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(n, TLS1_3_VERSION);
    beast::error_code ec;
    c->use_certificate_chain(asio::buffer(certs[i].PEM), ec);
    if (!ec) c->use_private_key(asio::buffer(certs[i].Key), ssl::context::pem, ec);
    std::string why = ec ? ec.message() : std::string();
    // Chain and key may each be readable and still not belong together; checking here makes that a
    // start error rather than a failure in each handshake.
    if (!ec && SSL_CTX_check_private_key(n) != 1) why = sslutil::OpenSSLError("private key does not match certificate");
    if (!why.empty()) {
      log->Error("API Server: Failed to parse certificate", "index", static_cast<int>(i), "error", why);
      return lib::Errorf("failed to parse certificate %d: %w", static_cast<int>(i), lib::Error(why));
    }
    static const unsigned char kSessionContext[] = "kestova-api";
    // OpenSSL needs a session context to resume sessions on a server that verifies client
    // certificates; without one such resumptions fail.
    SSL_CTX_set_session_id_context(n, kSessionContext, sizeof kSessionContext - 1);
    log->Debug("API Server: Certificate loaded", "index", static_cast<int>(i));
    out.push_back(std::move(c));
  }
  if (cfg.RequireClientCert) {
    if (cfg.ClientCertCaPem.empty()) {
      log->Error("API Server: Client certificate authentication enabled but no CA certificate provided");
      return lib::Error("client certificate authentication enabled but no CA certificate provided");
    }
    lib::Result<std::vector<X509*>> cas = ReadCAs(cfg.ClientCertCaPem);
    if (!cas.ok() || cas->empty()) {
      log->Error("API Server: Failed to parse CA certificate for client authentication");
      return lib::Error("failed to parse CA certificate for client authentication");
    }
    // Set on all contexts alike, so the demand for a client certificate does not depend on the
    // host name the client sends.
    for (const auto& c : out) {
      SSL_CTX* n = c->native_handle();
      X509_STORE* store = SSL_CTX_get_cert_store(n);
      for (X509* x : *cas) X509_STORE_add_cert(store, x);
      SSL_CTX_set_verify(n, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      SSL_CTX_set_purpose(n, X509_PURPOSE_SSL_CLIENT);
    }
    // Each store took its own reference when the certificate was added, so only the references
    // from ReadCAs are given up here.
    for (X509* x : *cas) X509_free(x);
    log->Info("API Server: Client certificate authentication enabled");
  }
  // Only the first context needs the callback, because each handshake starts on it. The address of
  // `out` is kept, so the list must live as long as the contexts; it is a member of the server.
  SSL_CTX_set_tlsext_servername_callback(out.front()->native_handle(), ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(out.front()->native_handle(), &out);
  return {};
}

// ---- Answers

Reply JSONReply(logging::Logger* log, unsigned status, const apiServerResponse& v) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  lib::Result<std::string> text = lib::ToJSON(v);
  // When encoding fails the client still gets the intended status and content type, but with an
  // empty body.
  if (!text.ok()) {
    log->Error("API Server: Failed to encode JSON response", "error", text.error().message());
    return r;
  }
  r.body = *text + "\n";
  return r;
}

Reply Fixed(logging::Logger* log, unsigned status, std::string statusText, std::string message) {
  apiServerResponse v;
  v.Status = std::move(statusText);
  v.Message = std::move(message);
  return JSONReply(log, status, v);
}

Reply Started(logging::Logger* l) { return Fixed(l, 202, "started", "Transaction started"); }
Reply NoData(logging::Logger* l) { return Fixed(l, 200, "no_data", "No transaction data available"); }
Reply CompletedWithoutOutput(logging::Logger* l) {
  return Fixed(l, 200, "completed", "Transaction completed, but no API output template configured");
}
Reply Canceled(logging::Logger* l) { return Fixed(l, 200, "canceled", "Transaction canceled"); }
Reply StartFailed(logging::Logger* l) { return Fixed(l, 500, "error", "failed to start online transaction"); }
Reply CancelFailed(logging::Logger* l) { return Fixed(l, 500, "error", "failed to cancel transaction"); }
Reply SelectionFailed(logging::Logger* l) { return Fixed(l, 500, "error", "failed to show datasource selection window"); }
Reply CanceledByUser(logging::Logger* l) { return Fixed(l, 500, "error", "transaction was canceled"); }
Reply TimedOut(logging::Logger* l) {
  return Fixed(l, 500, "error", "Timeout (4min) waiting for transaction export data");
}

Reply Unauthorized() {
  return {401,
          {{"WWW-Authenticate", "Basic realm=\"API Server\""},
           {"Content-Type", "text/plain; charset=utf-8"},
           {"X-Content-Type-Options", "nosniff"}},
          "Unauthorized\n"};
}

Reply NotFound() {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
}

// Sends the export text exactly as it was cached, without wrapping it. `logWrite` is set for a
// legacy start, where a failed write means the result of that wait did not arrive.
Reply Output(std::string text, bool logWrite) {
  Reply r{200, {{"Content-Type", "application/json"}}, std::move(text)};
  r.logWriteFailure = logWrite;
  return r;
}

// A missing parameter and an empty one look the same to the callers.
std::string Param(const Request& r, const std::string& name) {
  auto it = r.target.query.find(name);
  return it == r.target.query.end() ? std::string() : it->second;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The request handlers over the settings the server started with.
struct Routes {
  // `app` and `deps` are references and must outlive the routes; the settings are a copy, so a
  // later change takes effect only through a restart. The methods are const, as connection threads
  // share one object.
  App& app;
  const APIServerDeps& deps;
  clientconfig::JSONAPIServerConfig cfg;
  logging::Logger* log() const { return app.log; }

  bool Authorized(const Request& r) const {
    if (!cfg.RequireAuth) return true;
    if (!r.authorization) return false;
    auto creds = parseBasicAuth(*r.authorization);
    if (!creds) return false;
    // Both are compared whole, so the time does not tell which one differs.
    const bool user = SameSecret(creds->first, cfg.AuthUsername);
    const bool pass = SameSecret(creds->second, cfg.AuthPassword);
    return user && pass;
  }

  // Finds the dataset to start from the two query parameters; an error means that none could be
  // settled. Rest answers that with 400, while LegacyStart lets the operator choose.
  lib::Result<std::string> Dataset(const std::string& datasource, const std::string& dataset) const {
    // A UUID is used as it is, without looking at `datasource` or asking the server whether it
    // exists.
    if (isLowerCaseUUID(dataset)) return dataset;
    if (datasource.empty() && dataset.empty()) {
      // The configured default applies in legacy mode only; a REST caller has to name what it
      // wants.
      if (cfg.LegacyMode && !cfg.LegacyDefaultDatasetUUID.empty()) {
        log()->Debug("API Server: Using default dataset from config", "uuid", cfg.LegacyDefaultDatasetUUID);
        return cfg.LegacyDefaultDatasetUUID;
      }
      return lib::Error("no dataset specified and no default dataset configured");
    }
    if (datasource.empty()) return lib::Error("invalid dataset");
    if (!deps.getDataSources) return lib::Error("gRPC Desktop client is not initialized");
    lib::Result<std::vector<Datasource>> sources = deps.getDataSources();
    if (!sources.ok()) {
      log()->Error("API Server: Failed to list datasources", "error", sources.error().message());
      return sources.error();
    }
    // The first source with this ID decides, and its first dataset marked as default is taken. A
    // source without one gives "dataset not found", and later entries are not tried.
    for (const Datasource& s : *sources) {
      if (s.ID != datasource) continue;
      for (const desktop::Dataset& d : s.Datasets) {
        if (d.IsDefault) return d.UUID;
      }
      return lib::Error("dataset not found");
    }
    return lib::Error("datasource not found");
  }

  void ClearCache() const {
    if (deps.clearExportCache) deps.clearExportCache();
  }

  lib::Status Start(const std::string& dataset, const Request& r) const {
    if (!deps.startOnlineTransaction) return lib::Error("gRPC Desktop client is not initialized");
    return deps.startOnlineTransaction(dataset, Param(r, "trigger_id"), Param(r, "start_transaction"));
  }

  // Closes the transaction window (whose close hook cancels) or cancels
  // on the server; false when the server's cancel failed.
  bool CancelRunning() const {
    if (app.shell != nullptr && app.shell->windowTransactionExists()) {
      app.shell->windowTransactionClose();
      return true;
    }
    lib::Status st = deps.cancelTransaction ? deps.cancelTransaction()
                                            : lib::Status(lib::Error("gRPC Desktop client is not initialized"));
    if (!st.ok()) {
      log()->Error("API Server: Failed to cancel transaction", "error", st.message());
      return false;
    }
    return true;
  }

  Reply Cancel() const {
    if (!CancelRunning()) return CancelFailed(log());
    // Done only after a successful cancel; when cancelling fails, an export already in the cache
    // stays available.
    ClearCache();
    return Canceled(log());
  }

  Reply Rest(const Request& r) const {
    if (!Authorized(r)) return Unauthorized();
    if (r.method == "POST") {
      // Dropped before the new start, so a following GET cannot return the export of an earlier
      // transaction. This happens even if the dataset is then refused.
      ClearCache();
      lib::Result<std::string> dataset = Dataset(Param(r, "datasource"), Param(r, "dataset"));
      if (!dataset.ok()) {
        apiServerResponse v;
        v.Status = "error";
        v.Message = dataset.error().message();
        return JSONReply(log(), 400, v);
      }
      if (lib::Status st = Start(*dataset, r); !st.ok()) {
        log()->Error("API Server: Failed to start online transaction", "error", st.message());
        return StartFailed(log());
      }
      return Started(log());
    }
    if (r.method == "GET") {
      std::optional<std::string> out = deps.exportCacheGet ? deps.exportCacheGet() : std::nullopt;
      // Three cases: no export yet gives "no_data", an empty one means completed without output,
      // and any other text is sent as the answer. Reading does not clear the cache here, so GET
      // can be repeated.
      if (!out) return NoData(log());
      if (out->empty()) return CompletedWithoutOutput(log());
      return Output(*out, false);
    }
    if (r.method == "DELETE") return Cancel();
    apiServerResponse v;
    v.Status = "error";
    v.Message = lib::Sprintf("Method %s not allowed. Use GET, POST, or DELETE.", r.method);
    return JSONReply(log(), 405, v);
  }

  std::string StartStatus() const { return app.startInfo.Get().Status; }

  // Starts a transaction and keeps the request open until its export arrives, the operator
  // cancels, the server goes away or the time runs out. It blocks only its own connection's
  // thread.
  Reply LegacyStart(const Request& r, const lib::ContextPtr& stop) const {
    ClearCache();
    // The operator's closing of the window clears the start status. It
    // counts only once the status was set: by the choice shown here, or by
    // the server's start, which may come after the first poll.
    bool statusSeen = false;
    lib::Result<std::string> dataset = Dataset(Param(r, "datasource"), Param(r, "dataset"));
    if (!dataset.ok()) {
      // The status is set a few lines below, so if it is empty at the first poll, the operator has
      // already closed the window.
      statusSeen = true;
      log()->Info("API Server: No dataset specified, showing datasource selection window");
      document::StartTransactionData waiting;
      waiting.Status = "WAITING_FOR_DATASET_SELECTION";
      // Set before the window is shown, so the window can find the waiting state when it opens.
      app.startInfo.Set(waiting, log());
      lib::Status st = app.shell ? app.shell->windowTransactionShow(true, "datasource")
                                 : lib::Status(lib::Error("no window to show"));
      if (!st.ok()) {
        log()->Error("API Server: Failed to show datasource selection window", "error", st.message());
        // No window means that nobody will ever choose, so the waiting status must not stay
        // behind.
        app.startInfo.Clear();
        return SelectionFailed(log());
      }
    } else if (lib::Status st = Start(*dataset, r); !st.ok()) {
      log()->Error("API Server: Failed to start online transaction", "error", st.message());
      return StartFailed(log());
    }
    for (int i = 0; i < kLegacyPolls; ++i) {
      if (app.clock->SleepFor(kLegacyPollInterval, *stop)) {
        // The export is looked at before the status, so a finished transaction wins even if its
        // status was cleared during the same pause. An empty export ends the wait too.
        if (std::optional<std::string> out = deps.exportCacheGet ? deps.exportCacheGet() : std::nullopt) {
          log()->Info("API Server: Legacy transaction started successfully");
          return Output(*out, true);
        }
      } else {
        return CanceledByUser(log());  // the server is going away
      }
      // An empty status alone proves nothing: empty, empty, set, empty counts as cancelled at the
      // fourth poll, while a status that was empty from the start just keeps the loop waiting.
      const bool hasStatus = !StartStatus().empty();
      if (hasStatus) {
        statusSeen = true;
      } else if (statusSeen) {
        log()->Error("API Server: Transaction was canceled by user");
        return CanceledByUser(log());
      }
    }
    // The time is up, so the transaction is ended as well; otherwise it would go on with no
    // request waiting for its result.
    if (!CancelRunning()) return CancelFailed(log());
    ClearCache();
    log()->Error("API Server: Timeout (4min) waiting for transaction export data");
    return TimedOut(log());
  }

  Reply Legacy(const Request& r, const lib::ContextPtr& stop) const {
    // The method is compared without regard to case here, unlike in Rest; the refusal message
    // shows it as the client sent it.
    const std::string method = Upper(r.method);
    if (method != "GET" && method != "POST") {
      apiServerResponse v;
      v.Status = "error";
      v.Message = lib::Sprintf("Method %s not allowed", r.method);
      return JSONReply(log(), 405, v);
    }
    if (!Authorized(r)) return Unauthorized();
    if (r.target.path == kAPILegacyStartPath) return LegacyStart(r, stop);
    return Cancel();
  }

  // The mode decides which paths exist: the legacy endpoints are unknown in REST mode and the REST
  // path is unknown in legacy mode. Paths must match exactly.
  Reply Serve(const Request& r, const lib::ContextPtr& stop) const {
    if (cfg.LegacyMode) {
      if (r.target.path == kAPILegacyStartPath || r.target.path == kAPILegacyCancelPath) return Legacy(r, stop);
      return NotFound();
    }
    if (r.target.path == kAPIRestPath) return Rest(r);
    return NotFound();
  }
};

std::string Joined(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (const std::string& s : *list) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// ---- The server's state

APIServer::APIServer(App& app, APIServerDeps deps) : app_(app), deps_(std::move(deps)) {}

// Kill returns only when no connection is running, so the handlers' references to `deps_` end
// before the members are destroyed.
APIServer::~APIServer() {
  std::lock_guard g(mu_);
  if (server_) server_->Kill();
  server_.reset();
  running_ = false;
}

bool APIServer::running() const {
  std::lock_guard g(mu_);
  return running_;
}

// Takes over new settings. They are stored even when the server is disabled, because
// apiServerGetDataset reads them too, and a running server is restarted even if nothing changed.
void APIServer::apiServerHandler(const clientconfig::JSONAPIServerConfig& cfg) {
  bool running;
  {
    // The lock covers only the copying, since apiServerStop and apiServerStart take the same mutex
    // themselves.
    std::lock_guard g(mu_);
    settings_ = cfg;
    running = running_;
  }
  if (!cfg.Enabled) {
    if (running) {
      if (lib::Status st = apiServerStop(); !st.ok()) app_.log->Error("API Server: Failed to stop", "error", st.message());
    }
    return;
  }
  if (running) {
    app_.log->Info("API Server: Restarting to apply configuration changes");
    if (lib::Status st = apiServerStop(); !st.ok()) {
      app_.log->Error("API Server: Failed to stop for restart", "error", st.message());
      // Starting is not tried after a failed stop, since `running_` is then still set and
      // apiServerStart would only warn and return.
      return;
    }
  }
  if (lib::Status st = apiServerStart(); !st.ok()) app_.log->Error("API Server: Failed to start", "error", st.message());
}

// Resolves a dataset by the same rules as the HTTP requests, whether or not the server runs. It
// works on a copy of the settings, so `mu_` is not held while the data sources are fetched.
lib::Result<std::string> APIServer::apiServerGetDataset(const std::string& datasource,
                                                       const std::string& dataset) const {
  clientconfig::JSONAPIServerConfig cfg;
  {
    std::lock_guard g(mu_);
    cfg = settings_;
  }
  return Routes{app_, deps_, std::move(cfg)}.Dataset(datasource, dataset);
}

// Builds the new server in a local variable and publishes it as the last step, so an early return
// leaves `running_` false and drops whatever was opened so far.
lib::Status APIServer::apiServerStart() {
  std::lock_guard g(mu_);
  logging::Logger* log = app_.log;
  if (running_) {
    log->Warn("API Server: Already running");
    return {};
  }
  const clientconfig::JSONAPIServerConfig cfg = settings_;
  if (cfg.LegacyMode) {
    const std::vector<std::string> methods{"GET", "POST"};
    log->Info("API Server: Legacy mode - start endpoint registered", "endpoint", std::string(kAPILegacyStartPath),
              "methods", methods);
    log->Info("API Server: Legacy mode - cancel endpoint registered", "endpoint", std::string(kAPILegacyCancelPath),
              "methods", methods);
  } else {
    log->Info("API Server: REST API mode enabled", "endpoint", std::string(kAPIRestPath), "methods",
              std::string("GET, POST, DELETE"));
  }
  const int certCount = cfg.Certificates ? static_cast<int>(cfg.Certificates->size()) : 0;
  const std::vector<std::string> versions = cfg.TLSVersions ? *cfg.TLSVersions : std::vector<std::string>{};
  log->Debug("API Server: Configuration check", "certificateCount", certCount, "tlsVersions", versions,
             "requireAuth", cfg.RequireAuth, "requireClientCert", cfg.RequireClientCert);
  // Client certificates are part of the TLS handshake, so without a server certificate, over plain
  // HTTP, the demand could not be enforced. Starting fails rather than ignoring it.
  if (cfg.RequireClientCert && certCount == 0) {
    return lib::Error("requireClientCert is set but no server certificates are configured");
  }
  // An empty name and password would let "Basic Og==" in.
  if (cfg.RequireAuth && cfg.AuthUsername.empty() && cfg.AuthPassword.empty()) {
    return lib::Error("requireAuth is set but authUsername and authPassword are empty");
  }
  if (!cfg.RequireAuth) log->Warn("API Server: running without authentication");

  auto server = std::make_shared<HTTPServer>();
  server->log = log;
  if (certCount > 0) {
    if (lib::Status st = BuildTLS(cfg, log, server->tls); !st.ok()) {
      log->Error("API Server: Failed to build TLS config", "error", st.message());
      return lib::Errorf("failed to build TLS config: %w", st.error());
    }
    log->Info("API Server: TLS/HTTPS enabled", "certificateCount", certCount, "tlsVersions", Joined(cfg.TLSVersions));
  }
  const int port = static_cast<int>(cfg.Port);
  const bool tls = certCount > 0;
  // IPv4 is required and its failure ends the start; the IPv6 listener below is optional, because
  // a machine may have IPv6 turned off.
  if (lib::Status st = server->Listen("IPv4", "127.0.0.1", port); !st.ok()) {
    return lib::Errorf("failed to create IPv4 listener: %w", st.error());
  }
  log->Info("API Server: IPv4 listener created", "addr", server->listeners.back().addr, "tls", tls);
  if (lib::Status st = server->Listen("IPv6", "::1", port); !st.ok()) {
    log->Warn("API Server: IPv6 listener not available", "error", st.message());
  } else {
    log->Info("API Server: IPv6 listener created", "addr", server->listeners.back().addr, "tls", tls);
  }
  // Shared by the handler, which keeps it alive as long as the server. It must be in place before
  // Serve, since the first request may arrive at once.
  auto routes = std::make_shared<Routes>(Routes{app_, deps_, cfg});
  server->handler = [routes](const Request& r, const lib::ContextPtr& stop) { return routes->Serve(r, stop); };
  server->Serve();
  server_ = std::move(server);
  running_ = true;
  return {};
}

lib::Status APIServer::apiServerStop() {
  std::lock_guard g(mu_);
  if (!running_) return {};
  app_.log->Info("API Server: Stopping");
  if (lib::Status st = server_->Shutdown(kStopLimit); !st.ok()) return st;
  // No connection is left at this point, so this returns quickly; it ends the `stop` context
  // before the server is dropped.
  server_->Kill();
  server_.reset();
  running_ = false;
  app_.log->Info("API Server: Stopped");
  return {};
}

}  // namespace kestova::desktop
