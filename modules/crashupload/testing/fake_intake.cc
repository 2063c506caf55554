#include "crashupload/testing/fake_intake.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

namespace kestova::crashupload::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string jsonError(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// Gives -1 for a character that is no hex digit, which callers can tell from the digit 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form-style query: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "+" becomes a space. An
// escape that is cut short or has a bad digit is kept as it stands, so "%4" stays "%4".
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in a query; none when absent.
std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    // Names are compared after decoding. A key without "=" yields an empty string, which differs
    // from the nullopt of an absent key; for "a=1&deviceId=ws%2012" the result is "ws 12".
    if (unescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A parameter of a header value such as `form-data; name="report"`.
std::string headerParam(std::string_view value, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t pos = value.find(key); pos != std::string_view::npos; pos = value.find(key, pos + 1)) {
    // A match must start a parameter. Otherwise looking for "name" in `form-data;
    // filename="a.zip"; name="report"` would stop inside "filename" and return "a.zip".
    if (pos > 0 && value[pos - 1] != ' ' && value[pos - 1] != ';') continue;
    std::string_view v = value.substr(pos + key.size());
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      // A quoted value ends at the next quote, or at the end of the text if there is none;
      // backslash escapes are not interpreted.
      return std::string(v.substr(0, v.find('"')));
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return {};
}

// An empty `filename` marks an ordinary form field; Judge uses it to tell fields from files.
struct Part {
  std::string name, filename, type, content;
};

// The parts of a multipart body; false when it is malformed.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts) {
  // Text before the first delimiter is skipped. On false, `parts` may already hold the parts that
  // were completed before the error.
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return false;
  for (;;) {
    pos += delim.size();
    // At the top of each round `pos` is just behind a delimiter: "--" there closes the body, CRLF
    // opens another part, and anything else is malformed.
    if (body.compare(pos, 2, "--") == 0) return true;
    if (body.compare(pos, 2, "\r\n") != 0) return false;
    pos += 2;
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) return false;
    Part p;
    std::string_view heads(body.data() + pos, headEnd - pos);
    while (!heads.empty()) {
      std::size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Header names are case-insensitive, so they are lowered before the comparison.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          p.name = headerParam(value, "name");
          p.filename = headerParam(value, "filename");
        } else if (name == "content-type") {
          p.type = std::string(value);
        }
      }
      if (eol == std::string_view::npos) break;
      heads.remove_prefix(eol + 2);
    }
    const std::size_t start = headEnd + 4;
    // The CRLF in front of a delimiter belongs to the delimiter and not to the content, so binary
    // data comes out byte for byte.
    const std::size_t next = body.find("\r\n" + delim, start);
    if (next == std::string::npos) return false;
    p.content = body.substr(start, next - start);
    parts.push_back(std::move(p));
    // Steps over that CRLF so that `pos` is at the delimiter itself, as the top of the loop
    // expects.
    pos = next + 2;
  }
}

// An empty ID passes here; Judge rejects it beforehand.
bool validDeviceID(const std::string& id) {
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

// opts, port and tls are set before the accept thread starts and only read afterwards, so they
// need no lock. `io` comes before the acceptor because the acceptor and the sockets depend on it
// and must be destroyed first.
struct FakeIntake::Impl {
  FakeIntakeOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::unique_ptr<ssl::context> tls;
  std::thread acceptThread;

  mutable std::mutex mu;
  bool stopping = false;                              // guarded by mu
  int forced = 0;                                     // guarded by mu
  std::string forcedBody;                             // guarded by mu
  bool early = false;                                 // guarded by mu: forced answers come before the body
  std::function<void()> onRequest;                    // guarded by mu
  std::vector<IntakeRequest> requests;                // guarded by mu
  // Holding the sockets here keeps their descriptors open until Impl is destroyed, so the
  // destructor can shut them down even when their worker has finished.
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // guarded by mu
  std::vector<std::thread> workers;                   // guarded by mu
  int stored = 0;                                     // guarded by mu

  template <class Stream>
  void Exchange(Stream& stream);
  void Serve(std::shared_ptr<tcp::socket> sock);
  std::pair<int, std::string> Judge(const http::request<http::string_body>& req, IntakeRequest& rec);
};

// Applies the rules in order, and the first one broken decides the answer. `rec` is filled along
// the way, so a refused request still shows its part names and, once found, its device ID.
std::pair<int, std::string> FakeIntake::Impl::Judge(const http::request<http::string_body>& req, IntakeRequest& rec) {
  const std::string target(req.target());
  std::vector<Part> parts;
  const std::string boundary = headerParam(std::string(req[http::field::content_type]), "boundary");
  const bool parsed = !boundary.empty() && parseMultipart(req.body(), boundary, parts);
  for (const Part& p : parts) rec.PartNames.push_back(p.name);

  std::optional<std::string> id = queryValue(target, "deviceId");
  // The query takes precedence; the form field counts only when the query has no ID or an empty
  // one.
  if (!id || id->empty()) {
    for (const Part& p : parts) {
      if (p.name == "deviceId" && p.filename.empty()) id = p.content;
    }
  }
  if (!id || id->empty()) return {400, jsonError("deviceId is required")};
  rec.DeviceID = *id;
  if (!validDeviceID(*id)) {
    return {400, jsonError("deviceId contains invalid characters (only A-Z, a-z, 0-9, -, _ are allowed)")};
  }
  if (id->size() > 128) return {400, jsonError("deviceId is too long (max 128 characters)")};
  const Part* file = nullptr;
  for (const Part& p : parts) {
    // A body that failed to parse has no usable file, even if some of its parts were complete. If
    // several parts qualify, the last one wins.
    if (parsed && p.name == "report" && !p.filename.empty()) file = &p;
  }
  if (file == nullptr) return {400, jsonError("failed to read uploaded file")};
  rec.FileName = file->filename;
  rec.FileType = file->type;
  if (file->content.size() > 50 * kMiB) return {400, jsonError("file too large (max 50MB)")};
  if (file->content.empty()) return {400, jsonError("file is empty")};
  std::string name;
  {
    // The lock covers just the counter, which keeps names distinct among parallel requests: the
    // first for "ws1234" is "crash_ws1234_1.zip".
    std::lock_guard g(mu);
    name = "crash_" + *id + "_" + std::to_string(++stored) + ".zip";
  }
  if (!opts.StoreDir.empty()) {
    rec.StoredFile = opts.StoreDir + "/" + name;
    // The stream is closed at the end of this block, before the answer is sent, so a test can open
    // the file as soon as its upload returns.
    std::ofstream out(rec.StoredFile, std::ios::binary);
    out.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
    if (!out) return {500, jsonError("failed to save report")};
  }
  return {200, "{\"status\":\"success\",\"message\":\"crash report received successfully\",\"filename\":\"" + name +
                   "\",\"size\":" + std::to_string(file->content.size()) + "}\n"};
}

// Works on the bare socket and on the TLS stream alike, so both kinds of server follow the same
// path.
template <class Stream>
void FakeIntake::Impl::Exchange(Stream& stream) {
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // One MiB above the file limit leaves room for the multipart framing. A larger body stops the
  // read with body_limit and is answered 413.
  parser.body_limit(51 * kMiB);
  beast::error_code ec;
  bool early = false;
  {
    std::lock_guard g(mu);
    // The mode is read once per connection, so AnswerBeforeBody has to be called before the client
    // connects.
    early = this->early;
  }
  if (early) {
    http::read_header(stream, buf, parser, ec);
    if (ec) return;
    IntakeRequest rec;
    rec.Method = std::string(parser.get().method_string());
    rec.Target = std::string(parser.get().target());
    rec.Chunked = parser.chunked();
    http::response<http::string_body> res;
    {
      std::lock_guard g(mu);
      rec.Status = forced;
      rec.Answer = forcedBody;
      requests.push_back(rec);
    }
    res.result(static_cast<http::status>(rec.Status));
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = rec.Answer;
    res.prepare_payload();
    // The client may still be sending at this point. The wait that follows ends when the client
    // closes, when the destructor shuts the socket down, or after 60 seconds at the latest.
    http::write(stream, res, ec);
    // The rest of the body stays unread until the client ends the
    // connection: closing with unread data would reset it under the answer.
    pollfd p{beast::get_lowest_layer(stream).native_handle(), POLLRDHUP, 0};
    ::poll(&p, 1, 60'000);
    return;
  }
  http::read(stream, buf, parser, ec);
  IntakeRequest rec;
  int status = 0;
  std::string answer;
  if (ec == http::error::body_limit) {
    status = 413;
    answer = jsonError("file too large (max 50MB)");
  } else if (ec) {
    // A connection that breaks off mid-request leaves no record and gets no answer.
    return;
  }
  const auto& req = parser.get();
  rec.Method = std::string(req.method_string());
  rec.Target = std::string(req.target());
  for (const auto& f : req) rec.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  rec.Chunked = req.chunked();
  std::function<void()> hook;
  int forced = 0;
  std::string forcedBody;
  {
    std::lock_guard g(mu);
    // Copied so that the hook can run without the lock; a hook that calls Requests() or
    // ForceStatus() would otherwise deadlock. A status forced from inside the hook takes effect
    // from the next request on.
    hook = onRequest;
    forced = this->forced;
    forcedBody = this->forcedBody;
  }
  if (status == 0) {
    const std::string path = rec.Target.substr(0, rec.Target.find('?'));
    if (path != "/api/crash-report") {
      status = 404;
      answer = "404 page not found\n";
    } else if (req.method() != http::verb::post) {
      status = 405;
      answer = jsonError("method not allowed");
    } else {
      // Judge also runs when an answer is forced, so the file is stored and the record filled in
      // whatever status the client sees.
      std::tie(status, answer) = Judge(req, rec);
    }
  }
  if (hook) hook();
  if (forced != 0) {
    status = forced;
    answer = forcedBody;
  }
  rec.Status = status;
  rec.Answer = answer;
  {
    std::lock_guard g(mu);
    requests.push_back(rec);
  }
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = answer;
  res.prepare_payload();
  http::write(stream, res, ec);
}

// The TLS stream only refers to the socket, which `sock` keeps alive. After a failed handshake no
// request is read. The socket is shut down but not closed, since the destructor may still use its
// descriptor.
void FakeIntake::Impl::Serve(std::shared_ptr<tcp::socket> sock) {
  beast::error_code ec;
  if (tls) {
    ssl::stream<tcp::socket&> stream(*sock, *tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      Exchange(stream);
      stream.shutdown(ec);
    }
  } else {
    Exchange(*sock);
  }
  sock->shutdown(tcp::socket::shutdown_both, ec);
}

FakeIntake::FakeIntake(FakeIntakeOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(opts);
  if (!m.opts.CertPEM.empty()) {
    m.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    m.tls->use_certificate_chain(asio::buffer(m.opts.CertPEM));
    m.tls->use_private_key(asio::buffer(m.opts.KeyPEM), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after binding. Listening starts
  // before the accept thread, so a client can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(asio::socket_base::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  m.acceptThread = std::thread([&m] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(m.io);
      beast::error_code ec;
      m.acceptor.accept(*sock, ec);
      // Checking `stopping` and adding the socket happen under one lock. A connection is thus
      // either listed before the destructor shuts the sockets down, or dropped here.
      std::lock_guard lock(m.mu);
      if (ec || m.stopping) return;
      m.sockets.push_back(sock);
      m.workers.emplace_back([&m, sock] { m.Serve(sock); });
    }
  });
}

// Shutting the sockets down wakes workers blocked in a read, a write or the poll. The accept
// thread is joined before the workers because only it adds new ones.
FakeIntake::~FakeIntake() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (auto& s : m.sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  {
    beast::error_code ec;
    tcp::socket poke(m.io);
    // Connecting once makes the blocked accept return, after which the thread sees `stopping` and
    // ends.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port), ec);
  }
  m.acceptThread.join();
  beast::error_code ec;
  m.acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m.mu);
    // The threads are moved out so that they are joined without the lock; a worker about to record
    // its request needs that lock to finish.
    workers.swap(m.workers);
  }
  for (auto& w : workers) w.join();
}

std::string FakeIntake::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeIntake::ForceStatus(int status, std::string body) {
  std::lock_guard g(impl_->mu);
  impl_->forced = status;
  impl_->forcedBody = std::move(body);
}

// The early mode stays on for the life of the object: a later ForceStatus changes the answer but
// not when it is sent.
void FakeIntake::AnswerBeforeBody(int status, std::string body) {
  std::lock_guard g(impl_->mu);
  impl_->forced = status;
  impl_->forcedBody = std::move(body);
  impl_->early = true;
}

// An empty function removes the hook.
void FakeIntake::OnRequest(std::function<void()> fn) {
  std::lock_guard g(impl_->mu);
  impl_->onRequest = std::move(fn);
}

// Returns a copy, so the caller can look through it while workers add further requests.
std::vector<IntakeRequest> FakeIntake::Requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

}  // namespace kestova::crashupload::testing
