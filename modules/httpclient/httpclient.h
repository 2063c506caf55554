// One HTTP client for the server's outgoing requests, on libcurl.
//
//   httpclient::Client client({.Timeout = std::chrono::seconds(30)});
//   auto res = client.Download(ctx, {.URL = url}, dir + "/.download.tmp");
//   if (!res.ok()) return lib::Errorf("failed to download: %w", res.error());
//   if (res->Status != 200) ...;  res->Header("Content-Disposition") ...
//
// Every request is bound to a context (cancelling it stops the transfer with
// the context's error) and to the client's overall time-out, which covers
// connecting, redirects and the whole body. Only http and https addresses
// are taken, also for redirects. The proxy is the environment's (http_proxy,
// https_proxy, no_proxy) or none. A body larger than `MaxBodyBytes`,
// declared or counted while it arrives, fails with ErrResponseTooLarge
// ("response too large: %d bytes"), and a streamed body's file is removed
// (or, when the request asks, gives the status without the body); a HEAD
// answer may declare any length. A body shorter than its declared length
// fails with ErrIncompleteBody.
// Trusted roots: `RootsPEM`, else the file named by SSL_CERT_FILE when
// set, else the system's.
// A Client holds no connection between calls (unless its options name a
// shared `ConnectionPool`) and may be used from any number of threads at
// once. A Client is cheap: callers whose settings differ per call (a
// time-out of the caller's) make one per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace kestova::httpclient {

// The largest answer of a certificate service (a CA, an EST or SCEP server,
// a DNS provider's interface) that is read: the certificate upload limit.
inline constexpr std::uint64_t kCertificateAnswerLimit = 10485760;

// Called with the TLS context of each new connection before its handshake,
// for instance to install a client certificate and its key; a failure ends
// the request with that error.
using TLSContextHook = std::function<lib::Status(ssl_ctx_st* ctx)>;

// The URL for messages: without its user and password, its query and its
// fragment, which may carry credentials.
std::string RedactURL(std::string_view url);

// The cause of every over-long body; the error given holds the size.
const lib::Error& ErrResponseTooLarge();  // "response too large"
// The cause of a body that ended before its declared Content-Length; the
// error given holds both counts.
const lib::Error& ErrIncompleteBody();  // "incomplete body"

enum class ProxyMode { kEnvironment, kNone };

// kTryHTTP2 offers HTTP/2 in the TLS handshake (plain http stays
// HTTP/1.1); kHTTP1 never leaves HTTP/1.1; kDefault is libcurl's choice.
enum class HTTPVersion { kDefault, kHTTP1, kTryHTTP2 };

// TLS protocol versions; kAny leaves libcurl's default.
enum class TLSVersion { kAny, k1_2, k1_3 };

// Idle connections kept between the calls of every client that names the
// pool: at most `MaxIdle`, each closed after `IdleTimeout` without use.
// Thread-safe; clients hold it through their options.
class ConnectionPool {
 public:
  struct Options {
    long MaxIdle = 10;
    lib::Duration IdleTimeout = std::chrono::seconds(30);
  };
  explicit ConnectionPool(Options opts);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const Options& options() const { return opts_; }
  void* state() const { return state_; }  // the share handle with its locks

 private:
  Options opts_;
  void* state_ = nullptr;
};

// TLS sessions kept for resumption across clients that use a client
// certificate (ConfigureTLS): at most `Capacity` sessions, keyed by host,
// port and the caller's identity key (the SHA-256 of its client
// certificate), so a request under a renewed certificate never resumes a
// session of the old one. libcurl keeps 8 sessions per identity; the
// identity used least recently is dropped when `Capacity / 8` are held.
// Thread-safe; clients hold it through their options.
class TLSSessionCache {
 public:
  explicit TLSSessionCache(std::size_t capacity = 64);
  ~TLSSessionCache();
  TLSSessionCache(const TLSSessionCache&) = delete;
  TLSSessionCache& operator=(const TLSSessionCache&) = delete;

  // libcurl keeps this many sessions per identity.
  static constexpr std::size_t kSessionsPerIdentity = 8;

  // The session store of `identity` (made on first use, then most recently
  // used); the caller holds it for the time of its request.
  std::shared_ptr<void> For(const std::string& identity);
  // How many identities have a store now.
  std::size_t Identities() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  lib::Duration Timeout = std::chrono::seconds(30);
  ProxyMode Proxy = ProxyMode::kEnvironment;
  std::uint64_t MaxBodyBytes = std::uint64_t{256} << 20;
  std::string UserAgent = "Kestova-Server";
  // Asks for the encodings libcurl can decode and decodes the body; false
  // sends no Accept-Encoding and keeps the body as sent (a file whose bytes
  // are compared with its Content-Length).
  bool DecodeContent = true;
  // Time-out of connecting (TCP and TLS handshake); zero: only the overall one.
  lib::Duration ConnectTimeout{};
  TLSVersion MinTLS = TLSVersion::kAny;
  TLSVersion MaxTLS = TLSVersion::kAny;  // kAny: no upper bound
  HTTPVersion Version = HTTPVersion::kDefault;
  // TCP keep-alive probes at this interval; zero: none.
  lib::Duration KeepAliveInterval{};
  // How long a request with "Expect: 100-continue" waits before it sends
  // its body anyway; zero: libcurl's default.
  lib::Duration ExpectContinueTimeout{};
  // Reuses idle connections across calls; null: none kept.
  std::shared_ptr<ConnectionPool> Pool;
  // Trusted roots as PEM certificates in place of the system's; empty: the
  // system's.
  std::string RootsPEM;
  // Accepts any server certificate and host name (TLS without checks).
  bool InsecureSkipVerify = false;
  // When not empty: accepts exactly these server certificates (DER), as
  // the leaf the server presents, with no chain and no host-name check;
  // any other leaf fails the handshake.
  std::vector<std::string> AcceptedLeaves;
  // Off: a redirect answer is returned as it came, not followed.
  bool FollowRedirects = true;
  // Runs for every new TLS connection; a client with a hook reuses no
  // connection, so each request meets it, and resumes TLS sessions only
  // from `Sessions` under `SessionIdentity`.
  TLSContextHook ConfigureTLS;
  std::shared_ptr<TLSSessionCache> Sessions;
  std::string SessionIdentity;  // the key of the hook's client certificate
};

// What a TLS connection came to, when a request asks for it.
struct TLSDetails {
  std::uint16_t Version = 0;  // protocol number: 0x0304 for TLS 1.3
  std::string CipherSuite;    // the IANA name
  bool Resumed = false;       // an earlier session was resumed
  // The server's chain as DER certificates (its leaf first) and whether it
  // was verified against the trusted roots.
  std::vector<std::string> PeerCertificates;
  bool Verified = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fills `buf` with up to `cap` bytes of a streamed request body; 0 ends it.
// An error ends the transfer with that error.
using BodyReader = std::function<lib::Result<std::size_t>(char* buf, std::size_t cap)>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  // Sent with any method: a GET with a body stays a GET. A POST or PUT
  // without one sends none. libcurl types a body as a form unless a
  // Content-Type is given; a header with an empty value (Content-Type "")
  // leaves the header out.
  std::string Body;
  // A body of unknown length, sent with chunked transfer while it is read
  // (in place of Body). Such a request follows no redirect, since its body
  // cannot be sent twice: the redirect answer is returned.
  BodyReader Stream;
  // This request's overall time-out in place of the client's; zero: the
  // client's.
  lib::Duration Timeout{};
  // Fill Response::TLS for an https request.
  bool CaptureTLS = false;
  // A body larger than MaxBodyBytes gives the response (its status and
  // headers, no body) with BodyTooLarge set instead of the error.
  bool StatusWhenTooLarge = false;
};

struct Response {
  int Status = 0;
  std::string Reason;  // the status line's reason phrase ("Not Found"), "" when none
  Headers Header;    // of the final response, in arrival order
  std::string Body;  // empty for Download
  std::uint64_t BodyBytes = 0;
  std::optional<TLSDetails> TLS;  // with Request::CaptureTLS over https
  // With Request::StatusWhenTooLarge: the body passed MaxBodyBytes and was
  // dropped.
  bool BodyTooLarge = false;
  // The first value of the header `name` (any case), "" when absent.
  std::string Get(std::string_view name) const;
};

// Receives a streamed answer: Begin once with the final answer's status,
// reason and headers (before its first block, or at its end when it has no
// body), then Block for each piece of the body, up to kStreamBlockBytes at
// a time. An error of either ends the transfer and is the call's error.
struct BodySink {
  std::function<lib::Status(const Response& head)> Begin;
  std::function<lib::Status(std::string_view block)> Block;
};
inline constexpr std::size_t kStreamBlockBytes = 65536;

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // The whole body in memory.
  lib::Result<Response> Do(const lib::ContextPtr& ctx, const Request& req) const;
  // The body streamed into `path` (created or truncated, mode 0644); on any
  // failure the file is removed. The status is not judged here.
  lib::Result<Response> Download(const lib::ContextPtr& ctx, const Request& req, const std::string& path) const;
  // The body handed to `sink` while it arrives; Response::Body stays empty.
  lib::Result<Response> Stream(const lib::ContextPtr& ctx, const Request& req, const BodySink& sink) const;

  const ClientOptions& options() const { return opts_; }

 private:
  lib::Result<Response> Run(const lib::ContextPtr& ctx, const Request& req, std::FILE* out,
                            const BodySink* sink = nullptr) const;
  ClientOptions opts_;
};

}  // namespace kestova::httpclient
