/*
 * Client-side tools for testing a server from outside: throwaway certificates, plain TCP and TLS
 * connections, raw HTTP/1 and HTTP/2 reads, socket counters and running a command. Sockets are
 * blocking, so the read helpers poll before they receive and measure each wait against one
 * deadline for the whole call. TLSClient puts a counting callback under OpenSSL, which sees the
 * encrypted bytes as they pass the socket. Failures come back as -1, an empty or partial result,
 * or no value, and the plain functions leave closing a descriptor they were given to the caller.
 */
#include "server/core/transport/listener/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestova::testing {
namespace {

// The memory BIO owns the bytes that data points to, so they are copied out before BIO_free.
std::string PEMOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// No cipher or passphrase is given, so the key is written unencrypted and can be loaded without a
// prompt.
std::string PEMOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// The context gives OpenSSL the certificates that some values are computed from: "hash" needs the
// subject's public key, and "keyid" reads the issuer's key identifier. X509_add_ext stores a copy,
// so the extension made here is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns; the issuer name, the extensions and the
// signature are still to be added, in that order. Version 2 is the encoded value of X.509 v3,
// which extensions require. The validity starts an hour ago, so a clock that is slightly behind
// still accepts it, and ends 30 days from now.
X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

// Also true on a hang-up or socket error, which poll reports unasked; the read that follows then
// tells the caller. A poll interrupted by a signal counts as not readable.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::vector<std::string>& sans, bool rsa) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "Kestova Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the CA before the server certificate is made, whose authority key identifier is
  // read from it.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  X509* cert = NewCert(key, "localhost", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, ca, NID_ext_key_usage, "serverAuth");
  AddExt(cert, ca, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  if (!san.empty()) AddExt(cert, ca, NID_subject_alt_name, san);
  // Signed last, since the signature covers the names and extensions set above.
  X509_sign(cert, ca_key, EVP_sha256());

  TestCertificates out{PEMOf(ca), PEMOf(cert), PEMOf(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

int ConnectTCP(const std::string& host, int port) { return ConnectTCPFrom("", host, port); }

int ConnectTCPFrom(const std::string& source, const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only numeric addresses are taken: a name such as "localhost" parses as neither family and
  // gives -1.
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a6;
  } else {
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    // The port is chosen at connect, and the socket lets a listener of
    // another test bind the wildcard address on that port (both reuse it),
    // as a client socket without a bind of its own would.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // A source works with IPv4 only; with an IPv6 host the connection is refused here instead of
    // going out from another address.
    if (ss.ss_family != AF_INET || inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TCPCounts SocketCounts(int fd) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  TCPCounts c;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return c;
  // Gives the bytes the program has written, whether they left yet or not. If it wrote 1000, of
  // which 600 went out and 100 of those twice, the kernel has 700 sent, 100 retransmitted and 400
  // unsent: 700 - 100 + 400 = 1000.
  c.sent = static_cast<std::int64_t>(ti.tcpi_bytes_sent - ti.tcpi_bytes_retrans + ti.tcpi_notsent_bytes);
  c.received = static_cast<std::int64_t>(ti.tcpi_bytes_received);
  // The server's FIN counts in the received sequence but is no data byte.
  switch (ti.tcpi_state) {
    case 6:   // TIME_WAIT
    case 8:   // CLOSE_WAIT
    case 9:   // LAST_ACK
    case 11:  // CLOSING
      // In these states the peer's FIN has arrived: 500 data bytes show as 501.
      --c.received;
      break;
    case 7: {  // CLOSE: after the FIN unless the connection was reset
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      // Linux reports a reset that follows the peer's FIN as EPIPE, so the FIN was counted there
      // too; after other errors it was not. The check for more than 0 keeps the count from going
      // negative.
      if (ti.tcpi_bytes_received > 0 && (err == 0 || err == EPIPE)) --c.received;
      break;
    }
    default:
      break;
  }
  return c;
}

// Returns what arrived before the close, an error or the deadline; the result does not tell which
// of them ended it.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The sending side stays open after the request, so a server that keeps the connection alive makes
// this last the full timeout.
std::string ExchangeRaw(int port, std::string_view request, std::chrono::milliseconds timeout) {
  int fd = ConnectTCP("127.0.0.1", port);
  if (fd < 0) return "";
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    // A failed write still goes on to the read, since a server may answer and close before it has
    // taken the whole request.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply = ReadUntilClosed(fd, timeout);
  ::close(fd);
  return reply;
}

// Returns as soon as one response is complete, so it works on a connection that stays open. At the
// deadline or on a close it returns what it has, which may be a partial response.
std::string ReadHTTPResponse(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Header names are matched as this server writes them.
      std::size_t length = 0;
      const std::size_t at = out.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A match past the end of the header belongs to the
      // body and is ignored; without the header the length is 0 and the response ends with its
      // header.
      if (at != std::string::npos && at < end) length = std::strtoul(out.c_str() + at + 16, nullptr, 10);
      // With the blank line found at 80 and a length of 25, the response is complete at 80 + 4 +
      // 25 = 109 bytes.
      if (out.size() >= end + 4 + length) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) return out;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads the count the Linux kernel keeps for this process, so threads started by libraries are
// included. Gives -1 if the file or the line is missing.
int ThreadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
  }
  std::fclose(f);
  return threads;
}

// Data that arrives before the close is thrown away, so nothing can read it later. A reset counts
// as closed as well; false means the deadline passed first.
bool WaitClosed(int fd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// Starts the command with pipes on its standard streams, writes the input, collects the output
// until it ends or the time is up, then reaps the child. An exit code is stored only if the
// command ended by itself and not by a signal; otherwise the field keeps its initial value.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input, std::chrono::seconds timeout) {
  CommandResult r;
  if (argv.empty()) return r;
  // Everything the child needs is made before it exists: it runs no code of
  // this program between its start and the command, since a thread of the
  // test (its server, say) may hold a lock of the allocator at that moment,
  // and under a sanitizer the child would wait for it forever.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps these ends out of the command; the copies made by dup2 below lack the flag
  // and stay open. If the child inherited in[1], it would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Errors share the pipe of the normal output, so r.output holds both.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    r.exitCode = 127;  // as a shell reports a command it cannot run
    return r;
  }
  close(in[0]);
  // While this process held a write end, the read loop below would never see the end of the
  // output.
  close(out[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the pipe is what tells a command that reads to the end of its input to go on.
  close(in[1]);
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (!WaitReadable(out[0], left)) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    // The end comes once every holder of the write end has closed it, including processes the
    // command started itself.
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Also needed after the kill, or the child would remain as a zombie.
  waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

namespace {

// OpenSSL calls this before and after each BIO operation. Only the calls afterwards carry a
// processed count, and only those are added up. The returned value becomes the result of the
// operation, so ret is passed on unchanged.
long CountBIO(BIO* bio, int oper, const char*, std::size_t, int, long, int ret, std::size_t* processed) {
  auto* self = reinterpret_cast<TLSClient*>(BIO_get_callback_arg(bio));
  if (ret > 0 && processed != nullptr) {
    auto n = static_cast<std::int64_t>(*processed);
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) self->Count(n, 0);
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN)) self->Count(0, n);
  }
  return ret;
}

}  // namespace

// Each resource is stored in the client as soon as it exists, so an early return frees what was
// made so far through the destructor.
std::unique_ptr<TLSClient> TLSClient::Connect(const std::string& host, int port, const Options& opts,
                                              std::string* error) {
  std::unique_ptr<TLSClient> c(new TLSClient());
  c->fd_ = ConnectTCP(host, port);
  if (c->fd_ < 0) {
    if (error) *error = "connect failed";
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  c->ctx_ = ctx;
  // The handshake accepts whatever certificate the server sends; a test that cares compares
  // peerCertificate().
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (opts.minVersion) SSL_CTX_set_min_proto_version(ctx, opts.minVersion);
  if (opts.maxVersion) SSL_CTX_set_max_proto_version(ctx, opts.maxVersion);
  if (!opts.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx, opts.sigalgs.c_str());
  if (!opts.alpn.empty()) {
    std::string wire;
    for (const auto& p : opts.alpn) {
      // ALPN wants each name behind one length byte: "h2" and "http/1.1" become 2, "h2", 8,
      // "http/1.1", 12 bytes in all. A name must therefore have 1 to 255 bytes.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  if (!opts.serverName.empty()) SSL_set_tlsext_host_name(ssl, opts.serverName.c_str());
  // BIO_NOCLOSE leaves the descriptor to the destructor, which would otherwise close it a second
  // time.
  BIO* bio = BIO_new_socket(c->fd_, BIO_NOCLOSE);
  // The callback gets the client's raw address, so the object must stay in place as long as its
  // SSL lives; moving the unique_ptr does not move it.
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(c.get()));
  BIO_set_callback_ex(bio, &CountBIO);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_connect(ssl) != 1) {
    if (error) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      *error = buf;
    }
    // The error queue belongs to the thread, and a leftover entry would mislead SSL_get_error on
    // its next connection.
    ERR_clear_error();
    return nullptr;
  }
  return c;
}

TLSClient::~TLSClient() {
  // SSL_free also frees the BIO, which refers to this object and its descriptor, so it runs before
  // the close. It sends no close_notify; a test that wants an orderly end calls Shutdown first.
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) close(fd_);
}

bool TLSClient::Write(std::string_view data) {
  return SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// An empty result means that nothing came in time or that the connection ended; closed_ is set
// only in the second case. The timeout limits the wait for the socket, not the SSL_read after it.
std::string TLSClient::Read(std::chrono::milliseconds timeout, std::size_t max) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  // Bytes that OpenSSL has already decrypted are invisible to poll. After 4096 bytes of a
  // 16384-byte record are read, 12288 are pending while the socket may be silent.
  if (SSL_pending(ssl) == 0 && !WaitReadable(fd_, timeout)) return "";
  std::string buf(max, '\0');
  int n = SSL_read(ssl, buf.data(), static_cast<int>(max));
  if (n <= 0) {
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    return "";
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string TLSClient::ReadUntilClosed(std::chrono::milliseconds timeout) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::string part = Read(left);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// Sends close_notify and then the FIN without waiting for the peer's answer. Only the sending side
// closes, so what the server still sends can be read.
void TLSClient::Shutdown() {
  SSL_shutdown(static_cast<SSL*>(ssl_));
  ERR_clear_error();
  shutdown(fd_, SHUT_WR);
}

// Empty if the handshake agreed on no protocol.
std::string TLSClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

int TLSClient::version() const { return SSL_version(static_cast<SSL*>(ssl_)); }

std::string TLSClient::peerCertificate() const {
  // This call hands over a reference of its own, which is released below.
  X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
  if (cert == nullptr) return "";
  std::string pem = PEMOf(cert);
  X509_free(cert);
  return pem;
}

// Writes the 9-byte HTTP/2 frame header, big-endian, and then the payload. Type 0, flags 1, stream
// 3 and 5 payload bytes give 00 00 05 00 01 00 00 00 03 and the 5 bytes. The length field has 24
// bits, so a payload may have at most 16777215 bytes. The stream's top bit is written as given.
std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  auto n = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>((n >> 16) & 0xff));
  f.push_back(static_cast<char>((n >> 8) & 0xff));
  f.push_back(static_cast<char>(n & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  f += payload;
  return f;
}

// Header and payload share one deadline. No value means a timeout, a close or an error; bytes read
// until then are lost, so the connection cannot be read frame by frame after that.
std::optional<HTTP2Frame> ReadFrame(int fd, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto read_exact = [&](std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitReadable(fd, left)) return false;
      char buf[4096];
      // Asking for no more than is missing leaves the next frame in the socket for the next call.
      ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  };
  std::string head;
  if (!read_exact(head, 9)) return std::nullopt;
  // Without the step through unsigned char, a byte such as 0xff could be sign-extended and spoil
  // the bits above it.
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
  HTTP2Frame f;
  std::uint32_t len = (u(0) << 16) | (u(1) << 8) | u(2);
  f.type = static_cast<std::uint8_t>(u(3));
  f.flags = static_cast<std::uint8_t>(u(4));
  // The top bit of the stream field is reserved in HTTP/2 and is masked off.
  f.stream = ((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8);
  if (!read_exact(f.payload, len)) return std::nullopt;
  return f;
}

}  // namespace kestova::testing
