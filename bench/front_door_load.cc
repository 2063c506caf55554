// The server's one port under load, from a client process of its own:
// opens idle HTTP/1.1 keep-alive connections (one GET /healthz each, spread
// over the loopback source addresses 127.0.0.2, 127.0.0.3, ... with at most
// --per-address on each) and Events streams of desktops and drivers (sharing
// a few gRPC channels), waits for each stream's first heartbeat, then times a
// unary DesktopDriver/GetConfig and GET /healthz, once before the load and
// once under it, and prints the resident memory, thread and descriptor counts
// of the server and of itself, and the server's memory per idle connection
// (its VmRSS growth while only the idle connections are added, divided by
// their number). Before the load it also times GET /health
// while --slow-bodies login requests (from eight source addresses) declare a
// body and send none of it. Loopback only; every phase has a time bound.
// Exits 1 when a connection, a stream or a timed call did not make it.
//
//   ninja -C build bench_front_door_load       # starts the server (bench/front_door_load.sh)
//   ./build/bench/front_door_load --port 51201 --server-pid 1234
//       [--connections 10000] [--per-address 400] [--streams 1000] [--channels 100]
//       [--requests 2000] [--plain] [--connect-seconds 30] [--stream-seconds 40] [--measure-seconds 8]
//       [--slow-bodies 40] [--hold-seconds 0]
//
// --hold-seconds keeps everything open that long after the figures are out,
// for a look at the server under the load (gdb, heaptrack, /proc).
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/Kestova-Server.grpc.pb.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct Options {
  int port = 0;
  int serverPid = 0;
  int connections = 10000;
  int perAddress = 400;
  int streams = 1000;  // half desktops, half drivers
  int channels = 100;
  int requests = 2000;
  bool tls = true;
  int connectSeconds = 30;
  int streamSeconds = 40;
  int measureSeconds = 8;  // for each kind of timed call
  int inflight = 256;      // connections being opened at once
  int ioThreads = 4;
  int slowBodies = 40;
  int holdSeconds = 0;  // everything stays open this long after the figures
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts what went wrong, by kind ("connect: Connection refused").
class Failures {
 public:
  void Add(const std::string& kind) {
    std::lock_guard lock(mu_);
    ++counts_[kind];
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [kind, n] : counts_) out += "      " + std::to_string(n) + " x " + kind + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Waits until a count reaches its goal or a deadline passes.
class Progress {
 public:
  void Step() {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  bool WaitFor(int goal, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return done_ >= goal; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// Latencies of one kind of call.
struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  std::string Percentiles() const {
    if (ms.empty()) return "-";
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    auto at = [&](double p) { return s[static_cast<std::size_t>(p * double(s.size() - 1))]; };
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f", at(0.50), at(0.99));
    return buf;
  }
};

// ---- Process figures ----------------------------------------------------------

struct ProcessFigures {
  long rssKiB = -1;
  long threads = -1;
  long descriptors = -1;
};

ProcessFigures ReadProcess(const std::string& pid) {
  ProcessFigures f;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  if (!ec) f.descriptors = n;
  return f;
}

// The highest figures of a process, read every 200 ms while it runs (a
// process that ends keeps its last readings).
class PeakSampler {
 public:
  explicit PeakSampler(std::string pid) : pid_(std::move(pid)), thread_([this] { Run(); }) {}
  ~PeakSampler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ProcessFigures Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      const ProcessFigures f = ReadProcess(pid_);
      lock.lock();
      if (f.threads < 0) return;  // the process has ended
      peak_.rssKiB = std::max(peak_.rssKiB, f.rssKiB);
      peak_.threads = std::max(peak_.threads, f.threads);
      peak_.descriptors = std::max(peak_.descriptors, f.descriptors);
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
    }
  }

  const std::string pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  ProcessFigures peak_;
  std::thread thread_;
};

// The machine's cores and load average: other work on it shows in every
// figure.
std::string Machine() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u cores, load average %.1f (1 min) %.1f (5 min)",
                std::thread::hardware_concurrency(), one, five);
  return buf;
}

// "soft / hard" of the open-file limit from /proc/<pid>/limits.
std::string OpenFileLimit(const std::string& pid) {
  std::ifstream limits("/proc/" + pid + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    char soft[32] = "", hard[32] = "";
    if (std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard) == 2) return std::string(soft) + " / " + hard;
  }
  return "?";
}

std::string RaiseOwnOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return "getrlimit failed";
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
  return std::to_string(rl.rlim_cur);
}

// ---- HTTP/1.1 connections --------------------------------------------------------

// TLS for the HTTP/1.1 clients: no verification (the server's own certificate
// of its first start); idle connections keep no read and write buffers.
std::shared_ptr<SSL_CTX> ClientTLS() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

const std::string kHealthRequest = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
const std::string kFullHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

// The HTTP status of a complete response in `r`, 0 while it is incomplete
// (a Content-Length body, a chunked one, or none).
int CompleteResponse(const std::string& r) {
  const std::size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = r.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t body = end + 4;
  if (const std::size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
    if (r.size() < body + std::strtoul(head.c_str() + cl + 17, nullptr, 10)) return 0;
  } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    if (r.size() < body + 5 || r.compare(r.size() - 5, 5, "0\r\n\r\n") != 0) return 0;
  }
  return r.size() > 12 ? std::atoi(r.c_str() + 9) : -1;
}

// One HTTP/1.1 connection on a non-blocking socket, clear text or TLS
// (OpenSSL on the descriptor itself, so an idle connection costs a few KiB):
// Open connects from a source address and does the handshake, Exchange sends
// GET /healthz and reads the whole answer, WatchClose waits until the server
// closes it. One operation at a time; each calls its callback once, on an
// I/O thread.
class HttpConnection {
 public:
  using Done = std::function<void(bool ok)>;
  HttpConnection(asio::io_context& io, SSL_CTX* tls, Failures& failures)
      : socket_(io), tls_(tls), failures_(failures) {}
  ~HttpConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  void Open(const asio::ip::address_v4& source, const tcp::endpoint& server, Done done) {
    done_ = std::move(done);
    error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) {
      int one = 1;  // the port is chosen at connect, per source and destination
      (void)setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      socket_.bind(tcp::endpoint(source, 0), ec);
    }
    if (!ec) socket_.native_non_blocking(true, ec);
    if (ec) return Fail("socket", ec.message());
    socket_.async_connect(server, [this](error_code ec) {
      if (ec) return Fail("connect", ec.message());
      if (tls_ == nullptr) return Finish(true);
      ssl_ = SSL_new(tls_);
      SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
      SSL_set_connect_state(ssl_);
      step_ = Step::kHandshake;
      Continue();
    });
  }
  void Exchange(Done done, const std::string* request = &kHealthRequest, bool reply = true) {
    request_ = request;
    reply_ = reply;
    done_ = std::move(done);
    sent_ = 0;
    response_.clear();
    step_ = Step::kSend;
    Continue();
  }
  // Sends `text` (kept alive by the caller) and expects no answer.
  void Send(const std::string* text, Done done) {
    Exchange(std::move(done), text, /*reply=*/false);
  }
  void WatchClose(std::function<void()> closed) {
    closed_ = std::move(closed);
    step_ = Step::kIdle;
    Continue();
  }
  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  enum class Step { kHandshake, kSend, kReceive, kIdle };
  enum class IO { kDone, kWaitRead, kWaitWrite, kFailed };

  // Runs the current step until it is done or must wait for the socket.
  void Continue() {
    for (;;) {
      IO io = IO::kDone;
      char buf[4096];
      switch (step_) {
        case Step::kHandshake:
          io = Result(SSL_do_handshake(ssl_), "handshake");
          if (io == IO::kDone) return Finish(true);
          break;
        case Step::kSend: {
          int n = 0;
          io = Transfer(request_->data() + sent_, nullptr, request_->size() - sent_, n, "write");
          if (io != IO::kDone) break;
          sent_ += static_cast<std::size_t>(n);
          if (sent_ == request_->size()) {
            if (!reply_) return Finish(true);
            step_ = Step::kReceive;
          }
          continue;
        }
        case Step::kReceive: {
          int n = 0;
          io = Transfer(nullptr, buf, sizeof buf, n, "read");
          if (io != IO::kDone) break;
          if (n == 0) return Fail("read", "end of stream");
          response_.append(buf, static_cast<std::size_t>(n));
          const int status = CompleteResponse(response_);
          if (status == 0) continue;
          std::string().swap(response_);
          if (status != 200) return Fail("GET", "answered " + std::to_string(status));
          return Finish(true);
        }
        case Step::kIdle: {
          // Only a close (or bytes nobody asked for) ends the wait; TLS
          // records without data (session tickets) do not.
          int n = 0;
          io = Transfer(nullptr, buf, sizeof buf, n, nullptr);
          if (io == IO::kWaitRead || io == IO::kWaitWrite) break;
          return closed_();
        }
      }
      if (io == IO::kFailed) return;  // Fail was called
      socket_.async_wait(io == IO::kWaitRead ? tcp::socket::wait_read : tcp::socket::wait_write, [this](error_code ec) {
        if (ec && step_ == Step::kIdle) return closed_();
        if (ec) return Fail("wait", ec.message());
        Continue();
      });
      return;
    }
  }

  // One send of `out` or receive into `in`; `n` is the count moved (0 at the
  // end of the stream). A failure is reported under `what` unless that is null.
  IO Transfer(const char* out, char* in, std::size_t len, int& n, const char* what) {
    const bool send = out != nullptr;
    if (ssl_ != nullptr) {
      int r = send ? SSL_write(ssl_, out, static_cast<int>(len)) : SSL_read(ssl_, in, static_cast<int>(len));
      if (r > 0) {
        n = r;
        return IO::kDone;
      }
      if (!send && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
        n = 0;
        return IO::kDone;
      }
      return Result(r, what);
    }
    const int fd = static_cast<int>(socket_.native_handle());
    ssize_t r = send ? ::send(fd, out, len, MSG_NOSIGNAL) : ::recv(fd, in, len, 0);
    if (r >= 0) {
      n = static_cast<int>(r);
      return IO::kDone;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return send ? IO::kWaitWrite : IO::kWaitRead;
    if (what != nullptr) Fail(what, std::strerror(errno));
    return IO::kFailed;
  }
  // What an OpenSSL call's result `r` asks for.
  IO Result(int r, const char* what) {
    if (r == 1) return IO::kDone;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) return IO::kWaitRead;
    if (err == SSL_ERROR_WANT_WRITE) return IO::kWaitWrite;
    if (what != nullptr) {
      char text[256] = "";
      unsigned long e = ERR_get_error();
      if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
      else
        std::snprintf(text, sizeof text, "%s", errno != 0 ? std::strerror(errno) : "connection closed");
      ERR_clear_error();
      Fail(what, text);
    }
    return IO::kFailed;
  }
  void Fail(const char* step, const std::string& why) {
    failures_.Add(std::string(step) + ": " + why);
    Finish(false);
  }
  void Finish(bool ok) {
    Done done = std::move(done_);
    done(ok);
  }

  tcp::socket socket_;
  SSL_CTX* tls_;
  SSL* ssl_ = nullptr;
  Failures& failures_;
  Step step_ = Step::kHandshake;
  std::size_t sent_ = 0;
  const std::string* request_ = &kHealthRequest;
  bool reply_ = true;  // the request has an answer to read
  std::string response_;
  Done done_;
  std::function<void()> closed_;
};

// Opens `count` idle connections, at most `inflight` at a time; each sends
// one GET /healthz and then waits for the server to close it.
class IdleConnections {
 public:
  IdleConnections(asio::io_context& io, SSL_CTX* tls, const Options& o)
      : io_(io), tls_(tls), opts_(o), server_(asio::ip::make_address_v4("127.0.0.1"), o.port) {}

  void Run() {
    const auto start = Clock::now();
    conns_.reserve(opts_.connections);
    for (int i = 0; i < opts_.connections; ++i)
      conns_.push_back(std::make_unique<HttpConnection>(io_, tls_, failures_));
    for (int i = 0; i < std::min(opts_.inflight, opts_.connections); ++i) Launch();
    reachedAll_ = progress_.WaitFor(opts_.connections, start + std::chrono::seconds(opts_.connectSeconds));
    seconds_ = Seconds(Clock::now() - start);
  }

  void Print() const {
    const int settled = opened_ + failed_;
    std::printf("  idle connections: %d of %d opened in %.1f s (%d failed, %d not settled when the time was up)\n",
                opened_.load(), opts_.connections, seconds_, failed_.load(),
                std::min(launched_.load(), opts_.connections) - settled);
    std::printf("%s", failures_.Text().c_str());
  }
  int Held() const { return opened_ - closedByServer_; }
  bool AllOpened() const { return reachedAll_ && opened_ == opts_.connections; }

 private:
  void Launch() {
    const int i = launched_++;
    if (i >= opts_.connections) return;
    // 127.0.0.2 onwards, `perAddress` connections on each.
    const auto source = asio::ip::address_v4(0x7f000002u + static_cast<unsigned>(i / opts_.perAddress));
    HttpConnection& c = *conns_[i];
    auto settled = [this, &c](bool opened) {
      ++(opened ? opened_ : failed_);
      if (opened) c.WatchClose([this] { ++closedByServer_; });
      if (!opened) c.Close();
      progress_.Step();
      Launch();
    };
    c.Open(source, server_, [&c, settled](bool ok) {
      if (!ok) return settled(false);
      c.Exchange(settled);
    });
  }

  asio::io_context& io_;
  SSL_CTX* tls_;
  const Options& opts_;
  const tcp::endpoint server_;
  std::vector<std::unique_ptr<HttpConnection>> conns_;
  std::atomic<int> launched_{0}, opened_{0}, failed_{0}, closedByServer_{0};
  Failures failures_;
  Progress progress_;
  bool reachedAll_ = false;
  double seconds_ = 0;
};

// Runs one operation of an HttpConnection on `io` in this thread until it
// ends (at most 5 s).
bool Await(asio::io_context& io, const std::function<void(HttpConnection::Done)>& op) {
  bool done = false, ok = false;
  op([&](bool result) {
    done = true;
    ok = result;
  });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return done && ok;
}

// GET /healthz on one keep-alive connection from 127.0.0.1, one request
// after the other, on an io_context of its own run by this thread (so the
// time is the round trip, no hand-over between threads); a connection that
// fails is opened again.
Latencies TimeHealthz(SSL_CTX* tls, const Options& o, Clock::time_point deadline,
                      const std::string* request = &kHealthRequest) {
  static asio::io_context io;  // outlives a connection left with an operation pending
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), o.port);
  const auto local = asio::ip::make_address_v4("127.0.0.1");
  static Failures failures;
  Latencies out;
  std::unique_ptr<HttpConnection> c;
  auto open = [&] {
    // A connection whose operation did not end within Await's wait still
    // has it pending: it is kept, not destroyed.
    if (c) (void)c.release();
    c = std::make_unique<HttpConnection>(io, tls, failures);
    return Await(io, [&](HttpConnection::Done d) { c->Open(local, server, std::move(d)); });
  };
  bool ready = open();
  for (int i = 0; i < o.requests && Clock::now() < deadline; ++i) {
    const auto t0 = Clock::now();
    if (ready && Await(io, [&](HttpConnection::Done d) { c->Exchange(std::move(d), request); })) {
      out.ms.push_back(Millis(Clock::now() - t0));
      continue;
    }
    ++out.failed;
    c->Close();
    ready = open();  // outside the timing
  }
  if (c) c->Close();
  return out;
}

// ---- gRPC ------------------------------------------------------------------------

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The metadata the workstation programs send, for workstation `id`.
Metadata DeviceMetadata(const std::string& id, bool driver) {
  const std::string host = "load-" + id;
  if (driver) {
    return {{"x-device-id", id},
            {"x-class", "DRIVER"},
            {"x-hostname", host},
            {"x-device-type", "DRIVER"},
            {"x-app-name", "Kestova-Desktop-Driver"},
            {"x-app-version", "1.0.0"}};
  }
  return {{"x-device-id", id},
          {"x-class", "DESKTOP"},
          {"x-hostname", host},
          {"x-device-type", "DESKTOP"},
          {"x-app-name", "Kestova-Desktop"},
          {"x-app-version", "1.0.0"}};
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(bool tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);  // the server's own certificate of its first start
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  o.set_check_call_host(false);
  return grpc::experimental::TlsCredentials(o);
}

// A channel with a connection of its own (channels with equal arguments
// would otherwise share one).
std::shared_ptr<grpc::Channel> OwnChannel(const Options& o) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(o.port), ChannelCredentials(o.tls), args);
}

// What the Events streams saw.
class StreamTally {
 public:
  void FirstMessage(bool driver, bool heartbeat, double ms) {
    std::lock_guard lock(mu_);
    if (heartbeat) {
      ++heartbeats_[driver];
      firstMs_.ms.push_back(ms);
    } else {
      failures_.Add("first message was not a heartbeat");
    }
    progress_.Step();
  }
  void Ended(const grpc::Status& st, bool hadFirst) {
    if (hadFirst) {
      ++endedLater_;
      return;
    }
    failures_.Add("ended before its first message: " + std::to_string(st.error_code()) + " " + st.error_message());
    progress_.Step();
  }
  bool Wait(int goal, Clock::time_point deadline) { return progress_.WaitFor(goal, deadline); }
  int Heartbeats(bool driver) {
    std::lock_guard lock(mu_);
    return heartbeats_[driver];
  }
  std::string FirstHeartbeat() {
    std::lock_guard lock(mu_);
    return firstMs_.Percentiles();
  }
  int EndedLater() const { return endedLater_; }
  std::string FailureText() const { return failures_.Text(); }

 private:
  std::mutex mu_;
  int heartbeats_[2] = {0, 0};
  Latencies firstMs_;
  std::atomic<int> endedLater_{0};
  Failures failures_;
  Progress progress_;
};

// One Events stream on the callback API: no thread of its own. Reads until
// the stream ends; the first message must be a heartbeat.
class EventsStream final : public grpc::ClientBidiReactor<::Event, ::Event> {
 public:
  EventsStream(StreamTally& tally, bool driver) : tally_(tally), driver_(driver) {}

  void Open(const std::shared_ptr<grpc::Channel>& channel, const Metadata& md) {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
    start_ = Clock::now();
    if (driver_) {
      driverStub_ = ::DesktopDriver::NewStub(channel);
      driverStub_->async()->Events(&ctx_, this);
    } else {
      desktopStub_ = ::Desktop::NewStub(channel);
      desktopStub_->async()->Events(&ctx_, this);
    }
    StartRead(&in_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    if (!first_) {
      first_ = true;
      tally_.FirstMessage(driver_, in_.message().find("\"HEARTBEAT\"") != std::string::npos,
                          Millis(Clock::now() - start_));
    }
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& st) override { tally_.Ended(st, first_); }

 private:
  StreamTally& tally_;
  const bool driver_;
  grpc::ClientContext ctx_;
  std::unique_ptr<::Desktop::Stub> desktopStub_;
  std::unique_ptr<::DesktopDriver::Stub> driverStub_;
  ::Event in_;
  Clock::time_point start_;
  bool first_ = false;
};

// DesktopDriver/GetConfig of one registered driver, one call after the other.
Latencies TimeGetConfig(const std::shared_ptr<grpc::Channel>& channel, const Metadata& md, const Options& o,
                        Clock::time_point deadline) {
  auto stub = ::DesktopDriver::NewStub(channel);
  Latencies out;
  for (int i = 0; i < o.requests && Clock::now() < deadline; ++i) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ::Empty req;
    ::DesktopConfigResponse res;
    const auto t0 = Clock::now();
    grpc::Status st = stub->GetConfig(&ctx, req, &res);
    if (st.ok() && !res.unregistered())
      out.ms.push_back(Millis(Clock::now() - t0));
    else
      ++out.failed;
  }
  return out;
}

// ---- Slow bodies -------------------------------------------------------------------

// GET /health timed while `o.slowBodies` connections from 127.0.5.1 … 127.0.5.8
// have each sent the header of a login whose 1,000-byte body never comes
// (five per address: within the login rate limit). The connections are
// closed afterwards. `opened` tells how many made it.
Latencies TimeHealthUnderSlowBodies(asio::io_context& io, SSL_CTX* tls, const Options& o, int& opened) {
  static const std::string kSlowLogin =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n";
  const tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), o.port);
  // Static: a callback that comes after the wait still finds them.
  static Failures failures;
  static Progress progress;
  static std::atomic<int> ok{0};
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < o.slowBodies; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(io, tls, failures));
    HttpConnection* c = slow.back().get();
    const auto source = asio::ip::make_address_v4("127.0.5." + std::to_string(1 + i % 8));
    c->Open(source, server, [c](bool opened_ok) {
      if (!opened_ok) return progress.Step();
      c->Send(&kSlowLogin, [](bool sent) {
        if (sent) ++ok;
        progress.Step();
      });
    });
  }
  progress.WaitFor(o.slowBodies, Clock::now() + std::chrono::seconds(10));
  opened = ok.load();
  std::printf("%s", failures.Text().c_str());
  Latencies out = TimeHealthz(tls, o, Clock::now() + std::chrono::seconds(o.measureSeconds), &kFullHealthRequest);
  // Closed on their own thread; the objects stay (an operation may be pending).
  std::promise<void> closed;
  asio::post(io, [&] {
    for (auto& c : slow) c->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& c : slow) (void)c.release();
  return out;
}

// ---- Main ------------------------------------------------------------------------

bool ParseOptions(int argc, char** argv, Options& o) {
  std::map<std::string, int*> ints = {{"--port", &o.port},
                                      {"--server-pid", &o.serverPid},
                                      {"--connections", &o.connections},
                                      {"--per-address", &o.perAddress},
                                      {"--streams", &o.streams},
                                      {"--channels", &o.channels},
                                      {"--requests", &o.requests},
                                      {"--connect-seconds", &o.connectSeconds},
                                      {"--stream-seconds", &o.streamSeconds},
                                      {"--measure-seconds", &o.measureSeconds},
                                      {"--inflight", &o.inflight},
                                      {"--io-threads", &o.ioThreads},
                                      {"--slow-bodies", &o.slowBodies},
                                      {"--hold-seconds", &o.holdSeconds}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain") {
      o.tls = false;
    } else if (ints.count(a) && i + 1 < argc) {
      *ints[a] = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "front_door_load: unknown argument %s\n", a.c_str());
      return false;
    }
  }
  if (o.port <= 0 || o.serverPid <= 0 || o.perAddress <= 0 || o.channels <= 0 || o.inflight <= 0 || o.ioThreads <= 0) {
    std::fprintf(stderr, "usage: front_door_load --port P --server-pid PID [options]; see the source\n");
    return false;
  }
  return true;
}

struct Snapshot {
  ProcessFigures server, client;
  Latencies unary, healthz;
};

Snapshot Measure(const std::shared_ptr<grpc::Channel>& probe, const Metadata& probeMD, SSL_CTX* tls, const Options& o) {
  Snapshot s;
  s.unary = TimeGetConfig(probe, probeMD, o, Clock::now() + std::chrono::seconds(o.measureSeconds));
  s.healthz = TimeHealthz(tls, o, Clock::now() + std::chrono::seconds(o.measureSeconds));
  s.server = ReadProcess(std::to_string(o.serverPid));
  s.client = ReadProcess("self");
  return s;
}

void PrintTable(const Snapshot& before, const Snapshot& under, const ProcessFigures& serverPeak,
                const ProcessFigures& clientPeak) {
  auto mib = [](long kib) { return kib < 0 ? std::string("?") : std::to_string((kib + 512) / 1024) + " MiB"; };
  auto num = [](long n) { return n < 0 ? std::string("?") : std::to_string(n); };
  auto calls = [](const Latencies& l) {
    return l.Percentiles() + (l.failed ? " (" + std::to_string(l.failed) + " failed)" : "");
  };
  const char* row = "  %-34s %-22s %-22s %s\n";
  std::printf(row, "", "before the load", "under the load", "peak (sampled)");
  auto figures = [&](const char* who, const ProcessFigures& b, const ProcessFigures& u, const ProcessFigures& p) {
    std::printf(row, (std::string(who) + " VmRSS").c_str(), mib(b.rssKiB).c_str(), mib(u.rssKiB).c_str(),
                mib(p.rssKiB).c_str());
    std::printf(row, (std::string(who) + " threads").c_str(), num(b.threads).c_str(), num(u.threads).c_str(),
                num(p.threads).c_str());
    std::printf(row, (std::string(who) + " descriptors").c_str(), num(b.descriptors).c_str(),
                num(u.descriptors).c_str(), num(p.descriptors).c_str());
  };
  figures("server", before.server, under.server, serverPeak);
  figures("client", before.client, under.client, clientPeak);
  std::printf(row, "DesktopDriver/GetConfig p50/p99 ms", calls(before.unary).c_str(), calls(under.unary).c_str(), "");
  std::printf(row, "GET /healthz p50/p99 ms", calls(before.healthz).c_str(), calls(under.healthz).c_str(), "");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  // OpenSSL writes to sockets that the server may reset: a failed write is
  // an error to count, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string serverPid = std::to_string(o.serverPid);
  const std::string ownLimit = RaiseOwnOpenFileLimit();
  std::printf(
      "front door load: port %d (%s), %d idle connections (at most %d per source address), %d Events "
      "streams on %d channels, %d timed calls of each kind\n",
      o.port, o.tls ? "TLS" : "clear text", o.connections, o.perAddress, o.streams, o.channels, o.requests);
  std::printf("  open-file limit (soft / hard): client %s (raised to %s), server %s\n", OpenFileLimit("self").c_str(),
              ownLimit.c_str(), OpenFileLimit(serverPid).c_str());
  std::printf("  machine: %s\n", Machine().c_str());
  std::fflush(stdout);

  std::shared_ptr<SSL_CTX> tlsOwner = o.tls ? ClientTLS() : nullptr;
  SSL_CTX* tls = tlsOwner.get();
  asio::io_context io(o.ioThreads);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> ioThreads;
  for (int i = 0; i < o.ioThreads; ++i) ioThreads.emplace_back([&io] { io.run(); });

  // The probe workstation: its desktop and driver streams register it, so
  // that its GetConfig is answered from its record.
  StreamTally probeTally;
  auto probe = OwnChannel(o);
  const Metadata probeDriver = DeviceMetadata("LOAD-PROBE", true);
  EventsStream probeDesktopStream(probeTally, false), probeDriverStream(probeTally, true);
  probeDesktopStream.Open(probe, DeviceMetadata("LOAD-PROBE", false));
  if (probeTally.Wait(1, Clock::now() + std::chrono::seconds(10))) probeDriverStream.Open(probe, probeDriver);
  if (!probeTally.Wait(2, Clock::now() + std::chrono::seconds(10)) || probeTally.Heartbeats(true) != 1) {
    std::printf("  the probe workstation's Events streams got no heartbeat:\n%s", probeTally.FailureText().c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  const Snapshot before = Measure(probe, probeDriver, tls, o);
  int slowOpened = 0;
  const Latencies underSlow = TimeHealthUnderSlowBodies(io, tls, o, slowOpened);
  std::printf("  GET /health p50/p99 ms with %d of %d slow-body logins open: %s%s\n", slowOpened, o.slowBodies,
              underSlow.Percentiles().c_str(),
              underSlow.failed ? (" (" + std::to_string(underSlow.failed) + " failed)").c_str() : "");
  std::fflush(stdout);
  PeakSampler serverPeak(serverPid), clientPeak("self");

  // Idle connections.
  IdleConnections idle(io, tls, o);
  idle.Run();
  idle.Print();
  if (!std::filesystem::exists("/proc/" + serverPid)) std::printf("  the server process has ended\n");
  // What the idle connections cost the server, before any stream opens.
  const ProcessFigures withIdle = ReadProcess(serverPid);
  if (const int opened = idle.Held(); opened > 0 && before.server.rssKiB >= 0 && withIdle.rssKiB >= 0) {
    std::printf("  server memory per idle connection: %.1f KiB (VmRSS %ld -> %ld KiB over %d connections)\n",
                static_cast<double>(withIdle.rssKiB - before.server.rssKiB) / opened, before.server.rssKiB,
                withIdle.rssKiB, opened);
  }
  std::fflush(stdout);

  // Events streams, desktop and driver of one workstation side by side.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < o.channels; ++i) channels.push_back(OwnChannel(o));
  StreamTally tally;
  std::vector<std::unique_ptr<EventsStream>> streams;
  const auto streamStart = Clock::now();
  for (int k = 0; k < o.streams; ++k) {
    char id[32];
    std::snprintf(id, sizeof id, "LOAD%05d", k / 2);
    const bool driver = k % 2 == 1;
    streams.push_back(std::make_unique<EventsStream>(tally, driver));
    streams.back()->Open(channels[k % o.channels], DeviceMetadata(id, driver));
  }
  const bool allStreams = tally.Wait(o.streams, streamStart + std::chrono::seconds(o.streamSeconds));
  const int desktops = tally.Heartbeats(false), drivers = tally.Heartbeats(true);
  std::printf(
      "  Events streams: %d of %d heard their first heartbeat in %.1f s (desktops %d of %d, drivers %d of %d;"
      " time to the first heartbeat p50/p99 %s ms)\n",
      desktops + drivers, o.streams, Seconds(Clock::now() - streamStart), desktops, (o.streams + 1) / 2, drivers,
      o.streams / 2, tally.FirstHeartbeat().c_str());
  std::printf("%s", tally.FailureText().c_str());
  std::fflush(stdout);

  if (!std::filesystem::exists("/proc/" + serverPid)) std::printf("  the server process has ended\n");
  const Snapshot under = Measure(probe, probeDriver, tls, o);
  const int held = idle.Held();
  std::printf("  under the load: %d idle connections still open, %d Events streams ended after their heartbeat\n", held,
              tally.EndedLater());
  PrintTable(before, under, serverPeak.Peak(), clientPeak.Peak());
  std::printf("  machine at the end: %s\n", Machine().c_str());

  std::vector<std::string> missed;
  if (!idle.AllOpened() || held != o.connections) missed.push_back("idle connections");
  if (!allStreams || desktops + drivers != o.streams || tally.EndedLater() > 0) missed.push_back("Events streams");
  bool callsOK = true;
  for (const Latencies* l : {&before.unary, &before.healthz, &under.unary, &under.healthz})
    callsOK = callsOK && l->failed == 0 && !l->ms.empty();
  if (!callsOK) missed.push_back("timed calls");
  if (slowOpened != o.slowBodies || underSlow.failed > 0 || (o.slowBodies > 0 && underSlow.ms.empty())) {
    missed.push_back("/health under slow bodies");
  }
  if (!missed.empty()) {
    std::printf("  NOT REACHED:");
    for (const std::string& m : missed) std::printf(" %s;", m.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
  if (o.holdSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
  // Thousands of connections and streams are still open: leave without
  // tearing them down.
  std::_Exit(missed.empty() ? 0 : 1);
}
