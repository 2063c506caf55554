// Support for the listener's tests and benchmarks: certificates, raw TCP and
// TLS clients that count the bytes they move, HTTP/2 frames and child
// processes (curl, openssl, node).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/port.h"

namespace kestova::testing {

struct TestCertificates {
  std::string caPEM;    // the issuing CA, to be trusted by clients
  std::string certPEM;  // the server certificate
  std::string keyPEM;   // its private key (PKCS #8)
};

// A CA and a server certificate signed by it, P-256 (or RSA 2048) keys, with
// the given subject alternative names.
TestCertificates MakeTestCertificates(const std::vector<std::string>& sans = {"DNS:localhost", "IP:127.0.0.1",
                                                                              "IP:::1"},
                                      bool rsa = false);

using testutil::FreePort;

// A connected blocking TCP socket, or -1.
int ConnectTCP(const std::string& host, int port);
// The same from the IPv4 address `source` (any of 127/8 reaches the
// loopback), so that many connections need not share one client address.
int ConnectTCPFrom(const std::string& source, const std::string& host, int port);

// Bytes that crossed a client's own TCP socket: data written by the client
// and data the server sent it, from the kernel's counts.
struct TCPCounts {
  std::int64_t sent = 0;
  std::int64_t received = 0;
};
TCPCounts SocketCounts(int fd);

// Reads until the peer closes or `timeout` passes.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout);
// Connects to 127.0.0.1:`port`, writes `request` whole and reads until the
// server closes the connection or `timeout` passes; "" when it cannot connect.
std::string ExchangeRaw(int port, std::string_view request, std::chrono::milliseconds timeout);
// Reads one HTTP/1.1 response (header and Content-Length body) from a
// keep-alive connection; what arrived when the connection closed or
// `timeout` passed first.
std::string ReadHTTPResponse(int fd, std::chrono::milliseconds timeout);
// The threads of this process, from /proc/self/status; -1 when unreadable.
int ThreadCount();
// True when the peer closed the connection (EOF or reset) within `timeout`.
bool WaitClosed(int fd, std::chrono::milliseconds timeout);

struct CommandResult {
  int exitCode = -1;  // -1 when it did not run or was killed
  std::string output; // standard output and error
};
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A TLS client over its own socket that counts the bytes on the wire.
class TLSClient {
 public:
  struct Options {
    std::vector<std::string> alpn;
    int minVersion = 0;  // TLS1_2_VERSION, ...; 0 for the library default
    int maxVersion = 0;
    std::string serverName{};
    std::string sigalgs{};  // e.g. "ECDSA+SHA256"; empty for the library default
  };
  static std::unique_ptr<TLSClient> Connect(const std::string& host, int port, const Options& opts,
                                            std::string* error);
  ~TLSClient();

  bool Write(std::string_view data);
  // Whatever arrives within `timeout`, up to `max` bytes; "" on close or
  // time-out (closed() tells which).
  std::string Read(std::chrono::milliseconds timeout, std::size_t max = 1 << 16);
  std::string ReadUntilClosed(std::chrono::milliseconds timeout);
  // Sends close_notify and shuts the socket down for writing.
  void Shutdown();

  bool closed() const { return closed_; }
  std::string alpn() const;
  int version() const;
  // The server's certificate (PEM).
  std::string peerCertificate() const;
  int fd() const { return fd_; }
  std::int64_t bytesRead() const { return read_; }
  std::int64_t bytesWritten() const { return written_; }
  // Called by the socket layer beneath the TLS library.
  void Count(std::int64_t read, std::int64_t written) {
    read_ += read;
    written_ += written;
  }

 private:
  TLSClient() = default;
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
  std::int64_t read_ = 0;
  std::int64_t written_ = 0;
  bool closed_ = false;
};

// HTTP/2 framing for raw clients.
inline constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
struct HTTP2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
enum : std::uint8_t { kFrameSettings = 4, kFramePing = 6, kFrameGoAway = 7, kFlagAck = 1 };
std::string EncodeFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// One frame from a blocking socket; nullopt on close, error or time-out.
std::optional<HTTP2Frame> ReadFrame(int fd, std::chrono::milliseconds timeout);

}  // namespace kestova::testing
