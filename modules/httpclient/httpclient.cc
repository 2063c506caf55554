/*
 * Runs blocking HTTP requests on libcurl. Do, Download and Stream all go through Run, which makes
 * one easy handle per call, sets it up from the client's options and the request, and passes a
 * Transfer to the callbacks. A callback that must stop the transfer notes the reason there, and
 * Run looks at those notes before libcurl's own result code. ConnectionPool and TLSSessionCache
 * own libcurl shares that outlast single requests, so that connections or TLS sessions can be used
 * again. The constructors initialise libcurl before a handle or share is made.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/time.h"

namespace kestova::httpclient {

// The static is built on first use, which also works while other static objects are being
// initialised. Run places it in its message with %w, together with the size that broke the limit.
const lib::Error& ErrResponseTooLarge() {
  static const lib::Error err("response too large");
  return err;
}

const lib::Error& ErrIncompleteBody() {
  static const lib::Error err("incomplete body");
  return err;
}

// Names compare without regard to ASCII case and the first match wins, so a repeated header yields
// its earliest value. An absent header and one with an empty value both give an empty string.
std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (lib::EqualFoldAscii(k, name)) return v;
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    // The authority ends at the first of these characters. Without one, find_first_of gives npos,
    // which min turns into the length of the rest.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    // Searching from the end removes everything up to the last '@', so a password that itself
    // holds an '@' is dropped whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.append(authority);
    rest.remove_prefix(end);
  }
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

namespace {

// Clients, pools and caches may be constructed on several threads at once; call_once lets one of
// them initialise libcurl while the others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Transfer {
  // The pointers in this struct are borrowed from Run's arguments and the client's options. They
  // stay valid because curl_easy_perform returns only when the transfer is over.
  const lib::ContextPtr* ctx = nullptr;
  std::uint64_t cap = 0;
  std::FILE* out = nullptr;  // null: into res.Body
  CURL* handle = nullptr;
  bool capture_tls = false;
  Response res;
  // Zero means the cap held. Otherwise it is the declared length from OnHeader or the running
  // total from OnBody.
  std::uint64_t too_large = 0;  // the size that broke the cap
  // Copied at once, since later calls may overwrite errno before Run builds its message.
  int write_errno = 0;
  const BodyReader* stream = nullptr;
  lib::Status stream_error;  // the streamed body's failure
  const TLSContextHook* tls_hook = nullptr;
  std::optional<lib::Error> tls_error;  // the hook's failure
  const std::vector<std::string>* leaves = nullptr;  // ClientOptions::AcceptedLeaves
  int status = 0;  // of the status line read last
  bool head = false;                    // a HEAD request: any declared length
  const BodySink* sink = nullptr;
  bool begun = false;       // sink->Begin has run
  lib::Status sink_error;   // the sink's failure
};

// Accepts the handshake when the server's leaf is one of the accepted
// certificates; its chain and name are not looked at.
int VerifyLeaf(X509_STORE_CTX* store, void* arg) {
  const auto* leaves = static_cast<const std::vector<std::string>*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // It must start as null: i2d_X509 then allocates the buffer itself, and OPENSSL_free has to
  // release it.
  unsigned char* der = nullptr;
  const int len = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  // A view into der, so the comparison has to finish before the buffer is freed. The accepted
  // entries must hold the same DER encoding, byte for byte.
  const std::string_view got(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  const bool ok = std::find(leaves->begin(), leaves->end(), got) != leaves->end();
  OPENSSL_free(der);
  // This becomes the connection's verify result, which ReadTLS reads later; an accepted leaf
  // therefore also counts as Verified there.
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

// Hands the final answer's status and headers to the sink once.
bool BeginSink(Transfer* t) {
  // OnBody comes here for each block and Run once more at the end. The flag is set before Begin
  // runs, so Begin is called at most once, even when it fails.
  if (t->begun) return true;
  t->begun = true;
  // CURLINFO_RESPONSE_CODE writes a long, so the value cannot go straight into the int field.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->res.Status = static_cast<int>(status);
  t->sink_error = t->sink->Begin ? t->sink->Begin(t->res) : lib::Status();
  return t->sink_error.ok();
}

// libcurl calls this for a new TLS connection after its own set-up, so what is changed here has
// the last word. The leaf check and the hook may both be set: the check is installed first, then
// the hook runs on the same context.
CURLcode OnSSLContext(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->leaves != nullptr) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), VerifyLeaf,
                                     const_cast<std::vector<std::string>*>(t->leaves));
  }
  if (t->tls_hook == nullptr) return CURLE_OK;
  lib::Status st = (*t->tls_hook)(static_cast<ssl_ctx_st*>(ssl_ctx));
  if (st.ok()) return CURLE_OK;
  // libcurl can only carry a CURLcode, so the hook's own error is kept here and Run reports it
  // first.
  t->tls_error = st.error();
  return CURLE_ABORTED_BY_CALLBACK;
}

// Also strips the line end, which libcurl leaves on the header lines it passes to OnHeader.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The TLS state of the transfer's connection, while it is open.
std::optional<TLSDetails> ReadTLS(CURL* h) {
  // The internals pointer is an SSL* only when OpenSSL is the backend, hence the check before the
  // cast. A plain HTTP connection has no TLS state and gives nullopt.
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return std::nullopt;
  }
  SSL* ssl = static_cast<SSL*>(info->internals);
  TLSDetails d;
  d.Version = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) d.CipherSuite = SSL_CIPHER_standard_name(c);
  d.Resumed = SSL_session_reused(ssl) == 1;
  // The chain still belongs to the connection and must not be freed here. On the client side it
  // starts with the server's leaf, so that comes first in PeerCertificates too.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(sk_X509_value(chain, i), &der);
      if (len <= 0) continue;
      d.PeerCertificates.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
      OPENSSL_free(der);
    }
  }
  // OpenSSL also reports X509_V_OK when the peer showed no certificate, so an empty list must not
  // count as verified.
  d.Verified = !d.PeerCertificates.empty() && SSL_get_verify_result(ssl) == X509_V_OK;
  return d;
}

// libcurl passes one whole header line per call. Returning anything but the full length ends the
// transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a redirect or 100 Continue)
    // Read now because the connection may be closed by the time curl_easy_perform returns. A later
    // response overwrites it, so the last one's state remains.
    if (t->capture_tls) t->res.TLS = ReadTLS(t->handle);
    t->res.Header.clear();
    // "HTTP/1.1 404 Not Found": the text after the code.
    std::string_view rest = Trim(line);
    std::size_t sp = rest.find(' ');
    // For "HTTP/1.1 404 Not Found" the three characters after the first blank give 404, and the
    // text after the second blank gives "Not Found". A line without a reason, as in HTTP/2, leaves
    // Reason empty.
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(rest.substr(sp + 1, 3)).c_str());
    sp = sp == std::string_view::npos ? sp : rest.find(' ', sp + 1);
    t->res.Reason = sp == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(sp + 1)));
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * n;
  std::string name(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1)));
  if (lib::EqualFoldAscii(name, "Content-Length")) {
    std::uint64_t declared = std::strtoull(value.c_str(), nullptr, 10);
    // Refuses a body by its declared length before any of it is read. A HEAD answer declares the
    // length of a body it does not send, so it is exempt. A number too large for strtoull comes
    // back as the largest value rather than wrapping to a small one.
    if (declared > t->cap && !t->head) {
      t->too_large = declared;
      return 0;  // ends the transfer
    }
  }
  t->res.Header.emplace_back(std::move(name), std::move(value));
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked block by block as well, since a body may come without a declared length. With a cap of
  // 10, blocks of 8 and 2 bytes pass, while 8 and 3 stop the transfer with too_large at 11. The
  // block that goes over is not delivered.
  if (t->res.BodyBytes + len > t->cap) {
    t->too_large = t->res.BodyBytes + len;
    return 0;
  }
  t->res.BodyBytes += len;
  if (t->sink != nullptr) {
    // Begin runs on the first block, so the sink knows the status and headers before it sees data.
    // A failure from Begin or Block returns 0, which makes libcurl stop.
    if (!BeginSink(t)) return 0;
    if (t->sink->Block) t->sink_error = t->sink->Block(std::string_view(data, len));
    return t->sink_error.ok() ? len : 0;
  }
  if (t->out == nullptr) {
    t->res.Body.append(data, len);
  } else if (std::fwrite(data, 1, len, t->out) != len) {
    t->write_errno = errno;
    return 0;
  }
  return len;
}

// Supplies a streamed request body. A count of 0 from the reader ends the body; an error aborts
// the transfer and is kept for Run.
std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  lib::Result<std::size_t> got = (*t->stream)(buf, size * n);
  if (!got.ok()) {
    t->stream_error = got.status();
    return CURL_READFUNC_ABORT;
  }
  // Never reports more than the buffer libcurl offered, whatever count the reader returns.
  return std::min(*got, size * n);
}

// libcurl also calls this while no data moves, so a cancelled context ends a stalled transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx)->Done() ? 1 : 0;  // non-zero aborts
}

// Frees the handle and the header list on every way out of Run. libcurl does not copy the list, so
// it must live until the transfer is over.
struct EasyCloser {
  CURL* h;
  curl_slist* headers = nullptr;
  ~EasyCloser() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

long TLSFlag(TLSVersion v) {
  switch (v) {
    case TLSVersion::k1_2: return CURL_SSLVERSION_TLSv1_2;
    case TLSVersion::k1_3: return CURL_SSLVERSION_TLSv1_3;
    case TLSVersion::kAny: break;
  }
  return CURL_SSLVERSION_DEFAULT;
}

// The upper limit sits in other bits than the lower one, so Run can combine both flags with a
// bitwise or.
long TLSMaxFlag(TLSVersion v) {
  switch (v) {
    case TLSVersion::k1_2: return CURL_SSLVERSION_MAX_TLSv1_2;
    case TLSVersion::k1_3: return CURL_SSLVERSION_MAX_TLSv1_3;
    case TLSVersion::kAny: break;
  }
  return CURL_SSLVERSION_MAX_DEFAULT;
}

long Millis(lib::Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// One mutex per kind of shared data of a pool; libcurl calls these.
struct PoolLocks {
  // Indexed by curl_lock_data, so work on DNS entries does not wait for work on TLS sessions.
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

// The access mode is ignored: readers take the mutex exclusively too.
void LockPool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<PoolLocks*>(user)->mu[data].lock();
}
void UnlockPool(CURL*, curl_lock_data data, void* user) { static_cast<PoolLocks*>(user)->mu[data].unlock(); }


}  // namespace

namespace {
// A libcurl share with its locks (libcurl gives the user pointer back only
// to the callbacks, so the share keeps it beside itself).
struct ShareState {
  CURLSH* share = nullptr;
  PoolLocks locks;

  // The lock callbacks and their user pointer are in place before any kind of data is shared. If
  // curl_share_init fails, share stays null.
  explicit ShareState(std::initializer_list<curl_lock_data> kinds) : share(curl_share_init()) {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockPool);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockPool);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
    for (curl_lock_data kind : kinds) curl_share_setopt(share, CURLSHOPT_SHARE, kind);
  }
  // The share goes first: curl_share_cleanup calls the lock callbacks, and the mutexes are
  // destroyed only after this body.
  ~ShareState() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  // libcurl holds the address of locks, and the destructor frees the share, so a copy would leave
  // two owners of one share.
  ShareState(const ShareState&) = delete;
  ShareState& operator=(const ShareState&) = delete;
};
}  // namespace

ConnectionPool::ConnectionPool(Options opts) : opts_(opts) {
  GlobalInit();
  state_ = new ShareState{CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION};
}

// The cast back to the type made in the constructor is needed for the destructor to run. No handle
// may still be attached, as libcurl does not free a share in use.
ConnectionPool::~ConnectionPool() { delete static_cast<ShareState*>(state_); }

struct TLSSessionCache::Impl {
  std::size_t max_identities;
  mutable std::mutex mu;
  // Most recently used first; guarded by mu.
  std::list<std::pair<std::string, std::shared_ptr<ShareState>>> order;
};

TLSSessionCache::TLSSessionCache(std::size_t capacity) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  // At least one identity, even for a capacity below kSessionsPerIdentity. With zero, For would
  // drop the entry it had just added and then call front() on an empty list.
  impl_->max_identities = std::max<std::size_t>(1, capacity / kSessionsPerIdentity);
}

TLSSessionCache::~TLSSessionCache() = default;

// Gives each identity its own share, so sessions do not pass from one to another. With room for
// two, asking for a, b, a, c leaves c and a, and drops b.
std::shared_ptr<void> TLSSessionCache::For(const std::string& identity) {
  std::lock_guard lock(impl_->mu);
  auto& order = impl_->order;
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (it->first == identity) {
      // Moves the node to the front without copying it, which keeps the list in order of last use.
      order.splice(order.begin(), order, it);
      return order.front().second;
    }
  }
  order.emplace_front(identity, std::make_shared<ShareState>(std::initializer_list<curl_lock_data>{CURL_LOCK_DATA_SSL_SESSION}));
  // A request still running under a dropped identity keeps its store alive.
  while (order.size() > impl_->max_identities) order.pop_back();
  return order.front().second;
}

std::size_t TLSSessionCache::Identities() const {
  std::lock_guard lock(impl_->mu);
  return impl_->order.size();
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) { GlobalInit(); }

lib::Result<Response> Client::Do(const lib::ContextPtr& ctx, const Request& req) const {
  return Run(ctx, req, nullptr);
}

lib::Result<Response> Client::Download(const lib::ContextPtr& ctx, const Request& req, const std::string& path) const {
  // Truncates a file that already exists, so its old content is lost even when the request then
  // fails.
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return lib::Errorf("create %s: %s", path, std::strerror(errno));
  ::fchmod(fileno(f), 0644);
  auto res = Run(ctx, req, f);
  // fclose writes out what is still buffered, so a full disk may show up only here. An earlier
  // error from Run is kept in preference to this one.
  bool closed = std::fclose(f) == 0;
  if (res.ok() && !closed) res = lib::Errorf("write %s: %s", path, std::strerror(errno));
  // No partial file is left behind. An HTTP error status is not a failure here: the body of a 404
  // stays in the file.
  if (!res.ok()) ::unlink(path.c_str());
  return res;
}

lib::Result<Response> Client::Stream(const lib::ContextPtr& ctx, const Request& req, const BodySink& sink) const {
  return Run(ctx, req, nullptr, &sink);
}

// With neither out nor sink the body is gathered in memory. An HTTP error status comes back as an
// ordinary Response, not as an error.
lib::Result<Response> Client::Run(const lib::ContextPtr& ctx, const Request& req, std::FILE* out,
                                  const BodySink* sink) const {
  if (ctx->Done()) return ctx->Err().error();
  CURL* h = curl_easy_init();
  if (h == nullptr) return lib::Error("curl_easy_init failed");
  // Outlives the handle that uses it.
  std::shared_ptr<void> sessions = opts_.Sessions ? opts_.Sessions->For(opts_.SessionIdentity) : nullptr;
  EasyCloser closer{h};
  Transfer t;
  t.ctx = &ctx;
  t.cap = opts_.MaxBodyBytes;
  t.out = out;
  t.handle = h;
  t.capture_tls = req.CaptureTLS;
  t.head = req.Method == "HEAD";
  t.sink = sink;
  // A positive time-out on the request replaces the client's. If neither is positive, no overall
  // limit is set.
  const lib::Duration timeout = req.Timeout.count() > 0 ? req.Timeout : opts_.Timeout;
  // Starts empty so that the code after the transfer can tell whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A streamed body can be read only once and could not be sent again to a new location, so
  // redirects are not followed for it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.Stream || !opts_.FollowRedirects ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
  if (opts_.DecodeContent) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // what libcurl can decode
  if (sink != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kStreamBlockBytes));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  // An empty proxy turns off the environment's.
  if (opts_.Proxy == ProxyMode::kNone) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (opts_.ConnectTimeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(opts_.ConnectTimeout));
  if (opts_.MinTLS != TLSVersion::kAny || opts_.MaxTLS != TLSVersion::kAny) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, TLSFlag(opts_.MinTLS) | TLSMaxFlag(opts_.MaxTLS));
  }
  if (opts_.Version == HTTPVersion::kTryHTTP2) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  } else if (opts_.Version == HTTPVersion::kHTTP1) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (opts_.KeepAliveInterval.count() > 0) {
    // libcurl takes whole seconds. 2500 ms becomes 2, and 400 ms is raised from 0 to 1.
    const long secs = std::max(1L, Millis(opts_.KeepAliveInterval) / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (opts_.ExpectContinueTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(opts_.ExpectContinueTimeout));
  }
  if (opts_.Pool) {
    auto* st = static_cast<ShareState*>(opts_.Pool->state());
    if (st->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, st->share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, opts_.Pool->options().MaxIdle);
    const long idle = std::max(1L, Millis(opts_.Pool->options().IdleTimeout) / 1000);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, idle);
  }
  if (!opts_.RootsPEM.empty()) {
    curl_blob roots{const_cast<char*>(opts_.RootsPEM.data()), opts_.RootsPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    // Without this, a certificate directory built into libcurl could add roots beyond the given
    // ones.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    // OpenSSL's own variable, which libcurl does not read.
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (opts_.InsecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opts_.AcceptedLeaves.empty()) {
    // The leaf check replaces the chain check; the name is not checked.
    t.leaves = &opts_.AcceptedLeaves;
    // The last value set counts, so this turns the check back on even if InsecureSkipVerify turned
    // it off above. With it off, OpenSSL would carry on after VerifyLeaf refused the leaf.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    // A cached session would skip the check of the leaf.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (opts_.ConfigureTLS) {
    t.tls_hook = &opts_.ConfigureTLS;
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    // The hook runs per new connection only: never reuse one, and resume
    // only sessions kept under the hook's own identity.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Keeps this request off an older connection that was set up without the hook; the option
    // above keeps later requests off this one.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (!sessions) curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  // A handle has one share at a time, so this replaces the pool's share if that was set above.
  if (sessions) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<ShareState*>(sessions.get())->share);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // The progress callback runs only with this at 0; otherwise cancelling the context would go
  // unnoticed during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (req.Method == "HEAD") {
    // Tells libcurl to expect no body. Setting only the method's name would leave it waiting for
    // the declared length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET" || (!req.Body.empty() && !req.Stream)) {
    // A body makes libcurl's request a POST: name the method itself.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Stream) {
    t.stream = &req.Stream;
    if (req.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);  // PUT or the custom method above
    }
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // The length of a streamed body is not known beforehand, so it goes out in chunks.
    closer.headers = curl_slist_append(closer.headers, "Transfer-Encoding: chunked");
    closer.headers = curl_slist_append(closer.headers, "Expect:");  // no wait for 100 Continue
  } else if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
    // libcurl keeps the pointer without copying; req outlives the transfer. The explicit size lets
    // the body hold zero bytes and lets an empty POST or PUT be sent with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  for (const auto& [k, v] : req.Header) {
    closer.headers = curl_slist_append(closer.headers, (k + ": " + v).c_str());
  }
  if (closer.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, closer.headers);

  CURLcode rc = curl_easy_perform(h);
  // The order of these checks matters: when a callback stops the transfer, libcurl's code tells
  // only that it was stopped, so the noted reasons come first.
  if (t.tls_error) return lib::Errorf("request to %s: TLS set-up: %w", RedactURL(req.URL), *t.tls_error);
  if (t.too_large > 0) {
    // The caller can ask for the status and headers instead of an error, but only for a body
    // gathered in memory. The part already read is then thrown away.
    if (!req.StatusWhenTooLarge || out != nullptr || t.sink != nullptr) {
      return lib::Errorf("%w: %d bytes", ErrResponseTooLarge(), t.too_large);
    }
    t.res.Status = t.status;
    t.res.Body.clear();
    t.res.BodyTooLarge = true;
    return std::move(t.res);
  }
  if (!t.sink_error.ok()) return t.sink_error.error();
  // The TLS hook and the body reader also end with this code, so the context is asked as well.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return ctx->Err().error();
  if (t.write_errno != 0) return lib::Errorf("writing the body: %s", std::strerror(t.write_errno));
  if (!t.stream_error.ok()) return lib::Errorf("request to %s: reading the body: %w", RedactURL(req.URL), t.stream_error.error());
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The connect time-out (the TCP and TLS set-up) is the shorter one:
      // name it when the connection never came up.
      curl_off_t connected = 0;
      const bool tls = req.URL.rfind("https:", 0) == 0;
      curl_easy_getinfo(h, tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
      // With a connect limit of 5 s and 30 s overall, a connection that never came up is reported
      // with 5 s. With 3 s overall, the overall limit struck first and the message below names it.
      if (connected == 0 && opts_.ConnectTimeout.count() > 0 &&
          (timeout.count() <= 0 || opts_.ConnectTimeout < timeout)) {
        return lib::Errorf("connecting to %s timed out after %s: %s", RedactURL(req.URL),
                           lib::FormatDuration(opts_.ConnectTimeout), why);
      }
      return lib::Errorf("request to %s timed out after %s: %s", RedactURL(req.URL), lib::FormatDuration(timeout), why);
    }
    // The server closed the connection early. The message sets the bytes OnBody counted against
    // the declared length.
    if (rc == CURLE_PARTIAL_FILE) {
      return lib::Errorf("request to %s: %w: got %d bytes, expected %s", RedactURL(req.URL), ErrIncompleteBody(),
                         t.res.BodyBytes, t.res.Get("Content-Length"));
    }
    return lib::Errorf("request to %s: %s", RedactURL(req.URL), why);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.res.Status = static_cast<int>(status);
  // An answer without a body never reaches OnBody, so Begin gets its call here; after a body this
  // returns at once.
  if (sink != nullptr && !BeginSink(&t)) return t.sink_error.error();
  return std::move(t.res);
}

}  // namespace kestova::httpclient
