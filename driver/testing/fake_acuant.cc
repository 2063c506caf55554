/*
 * Runs two loopback servers that share one state: a blocking HTTP side with a thread per
 * connection, and an asynchronous WebSocket side on a single thread. An HTTP request is recorded
 * and answered from the newest matching rule, with defaults filling what the rule leaves open; the
 * reply's events are then posted to the WebSocket thread. State that both sides or the test read
 * is guarded by mu, while the WebSocket sessions belong to their thread alone and need no lock.
 */
#include "driver/testing/fake_acuant.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base64.h"
#include "lib/json.h"

namespace kestova::driver::testing {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct Rule {
  std::string method;
  std::string suffix;
  FakeAcuantReply reply;
  // Set when a Once rule has matched; the rule stays in the list but is skipped from then on.
  bool used = false;
};

// The size check comes first because the subtraction would wrap for a suffix longer than `s`. An
// empty suffix matches every target.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr std::string_view kSessionPrefix = "/sentinel/v1/session/";

}  // namespace

struct FakeAcuant::Impl {
  // ---- shared state, guarded by mu
  mutable std::mutex mu;
  // Wakes the connections held by a Hang reply when the fake stops.
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Rule> rules;
  std::vector<FakeAcuantRequest> requests;
  std::vector<int> closeCodes;
  std::vector<std::string> closeReasons;
  std::vector<std::vector<std::pair<std::string, std::string>>> handshakes;
  std::set<std::string> sessions;
  // Counts every finished handshake and never falls, unlike wsOpen, which drops when a connection
  // ends.
  int wsOpened = 0;
  int wsOpen = 0;
  // Sockets of the running connections, kept so that the destructor can break their blocking
  // reads.
  std::set<int> httpFds;

  // ---- HTTP side: blocking, one thread per connection
  net::io_context httpIoc;
  tcp::acceptor httpAcceptor{httpIoc};
  std::thread httpThread;
  std::vector<std::thread> connThreads;  // guarded by mu

  // ---- WebSocket side: one io_context on one thread
  struct WsSession : std::enable_shared_from_this<WsSession> {
    Impl* impl;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The front text is the one being written once the session is open; it must stay in place
    // until its write handler runs.
    std::deque<std::string> out;
    bool open = false;
    bool accepting = false;
    WsSession(Impl* i, tcp::socket s) : impl(i), ws(std::move(s)) {}
  };
  net::io_context wsIoc;
  tcp::acceptor wsAcceptor{wsIoc};
  // Weak, because the pending handlers keep a session alive; an ended one expires and is passed
  // over by lock().
  std::vector<std::weak_ptr<WsSession>> wsSessions;  // only on the ws thread
  std::thread wsThread;

  Impl() {
    // Port 0 lets the system choose a free port for each acceptor; httpPort() and wsPort() read
    // the choice back.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    httpAcceptor.open(ep.protocol());
    httpAcceptor.set_option(net::socket_base::reuse_address(true));
    httpAcceptor.bind(ep);
    httpAcceptor.listen();
    wsAcceptor.open(ep.protocol());
    wsAcceptor.set_option(net::socket_base::reuse_address(true));
    wsAcceptor.bind(ep);
    wsAcceptor.listen();
    httpThread = std::thread([this] { AcceptHTTP(); });
    // Queued before the thread starts, since run() returns at once when the context has no work.
    AcceptWS();
    wsThread = std::thread([this] { wsIoc.run(); });
  }

  ~Impl() {
    {
      std::lock_guard g(mu);
      stopping = true;
      // Wakes threads blocked in a read. AcceptHTTP tests `stopping` and registers its socket
      // under the same lock, so a connection is either in this set or never served.
      for (int fd : httpFds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    ::shutdown(httpAcceptor.native_handle(), SHUT_RDWR);
    // Only this thread adds to connThreads, so after the join the list is final.
    httpThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mu);
      threads.swap(connThreads);
    }
    // Joined without the lock, because ServeHTTP takes mu on its way out.
    for (auto& t : threads) t.join();
    // Comes after the HTTP threads have ended, as they may still post events to this context.
    wsIoc.stop();
    wsThread.join();
  }

  void AcceptHTTP() {
    for (;;) {
      tcp::socket sock(httpIoc);
      beast::error_code ec;
      httpAcceptor.accept(sock, ec);
      std::lock_guard g(mu);
      // Tested before `ec`, so that the accept broken by the destructor ends the loop instead of
      // being retried.
      if (stopping) return;
      if (ec) continue;
      httpFds.insert(sock.native_handle());
      connThreads.emplace_back([this, s = std::move(sock)]() mutable { ServeHTTP(std::move(s)); });
    }
  }

  void ServeHTTP(tcp::socket sock) {
    // Lives across requests: a read may take in bytes of the next request, which must be kept for
    // the next turn.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) break;
      FakeAcuantRequest rec;
      rec.Method = std::string(req.method_string());
      rec.Target = std::string(req.target());
      for (const auto& f : req) rec.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      FakeAcuantReply reply = Answer(rec);
      if (reply.Hang) {
        std::unique_lock l(mu);
        // Holds only this connection's thread; others are still answered. No response is written
        // and the reply's events are not pushed.
        cv.wait(l, [&] { return stopping; });
        break;
      }
      // Both dereferences rely on Answer filling Status and Body in every reply.
      http::response<http::string_body> res{static_cast<http::status>(*reply.Status), req.version()};
      res.body() = *reply.Body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      for (auto& [code, data] : reply.Events) Push(code, data);
      if (ec || !req.keep_alive()) break;
    }
    std::lock_guard g(mu);
    // Removed before the socket closes, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    httpFds.erase(sock.native_handle());
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // The default answer of a willing scanner, then the test's rule.
  FakeAcuantReply Answer(const FakeAcuantRequest& r) {
    // Held for the whole answer, so that two requests at once cannot both use a Once rule or both
    // open a session.
    std::lock_guard g(mu);
    requests.push_back(r);
    const Rule* rule = nullptr;
    // Walks from the newest rule back. Once a Once rule is spent, an older match or the default
    // shows through again.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->used || it->method != r.Method || !EndsWith(r.Target, it->suffix)) continue;
      if (it->reply.Once) it->used = true;
      rule = &*it;
      break;
    }
    FakeAcuantReply reply = rule != nullptr ? rule->reply : FakeAcuantReply{};
    const bool overridden = reply.Status.has_value();
    int status = 404;
    std::string body = "Not Found";
    // The defaults ignore the query, whereas the rules above are matched against the full target.
    std::string path = r.Target.substr(0, r.Target.find('?'));
    if (path.rfind(kSessionPrefix, 0) == 0) {
      std::string rest = path.substr(kSessionPrefix.size());
      std::string guid = rest.substr(0, rest.find('/'));
      // For "/sentinel/v1/session/ab/document", guid is "ab" and tail is "/document"; without a
      // further slash, tail is empty.
      std::string tail = rest.size() > guid.size() ? rest.substr(guid.size()) : "";
      const bool known = sessions.count(guid) > 0;
      if (tail.empty() && r.Method == "POST") {
        if (!sessions.empty()) {
          status = 405;
          body = "Session already exists";
        } else {
          status = 201;
          body = "";
          // A session opens only if the client will see success: a rule answering 500 leaves the
          // set unchanged.
          if (!overridden || (*reply.Status >= 200 && *reply.Status < 300)) sessions.insert(guid);
        }
      } else if (tail.empty() && r.Method == "DELETE") {
        status = known ? 204 : 404;
        body = "";
        // Runs even if a rule replaces the status, so a DELETE answered with 500 still ends the
        // session.
        sessions.erase(guid);
      } else if (r.Method == "PUT" && (tail == "/settings/auto-trigger/true" || tail == "/settings/auto-trigger/false")) {
        status = known ? 200 : 404;
        body = "";
      } else if (r.Method == "POST" && tail == "/document/trigger") {
        status = known ? 202 : 404;
        body = "";
      } else if (r.Method == "GET" && tail == "/document") {
        status = known ? 200 : 404;
        body = known ? DefaultDocument() : "";
      }
    }
    if (!reply.Status) reply.Status = status;
    // The default body goes only with the default status. For an open session's document, a rule
    // with status 200 and no body keeps the document, while one with 500 gets an empty body.
    if (!reply.Body) reply.Body = reply.Status == status ? body : "";
    return reply;
  }

  // ---- WebSocket side
  void AcceptWS() {
    wsAcceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto s = std::make_shared<WsSession>(this, std::move(sock));
      // The upgrade request is read by hand so that its headers can be recorded before the
      // handshake.
      http::async_read(s->ws.next_layer(), s->buf, s->req, [this, s](beast::error_code ec2, std::size_t) {
        if (ec2) return;
        {
          std::lock_guard g(mu);
          std::vector<std::pair<std::string, std::string>> h;
          for (const auto& f : s->req) h.emplace_back(std::string(f.name_string()), std::string(f.value()));
          handshakes.push_back(std::move(h));
        }
        // Registered before the handshake answer goes out, so that a push
        // right after the client's connect is queued, behind the greeting.
        s->accepting = true;
        wsSessions.push_back(s);
        s->ws.async_accept(s->req, [this, s](beast::error_code ec3) {
          s->accepting = false;
          if (ec3) {
            s->out.clear();
            return;
          }
          s->open = true;
          {
            std::lock_guard g(mu);
            ++wsOpened;
            ++wsOpen;
          }
          // Goes ahead of anything queued during the handshake. Send has started no write until
          // now, so this WriteNext is the only one running.
          s->out.push_front(R"({"eventType":1,"data":"Ready"})");
          WriteNext(s);
          Read(s);
        });
      });
      // Accepts the next client at once, without waiting for this one's handshake.
      AcceptWS();
    });
  }

  // Keeps one read pending at all times, as Beast handles close frames only while reading.
  // Incoming messages are dropped.
  void Read(const std::shared_ptr<WsSession>& s) {
    s->buf.clear();
    s->ws.async_read(s->buf, [this, s](beast::error_code ec, std::size_t) {
      if (!ec) {
        Read(s);
        return;
      }
      s->open = false;
      std::lock_guard g(mu);
      // Runs once per opened session, since the chain of reads starts after the count went up and
      // ends here.
      --wsOpen;
      // The close frame's code, whether or not the close handshake finished.
      if (s->ws.reason().code != websocket::close_code::none) {
        closeCodes.push_back(static_cast<int>(s->ws.reason().code));
        closeReasons.push_back(std::string(s->ws.reason().reason.c_str()));
      }
    });
  }

  void Send(const std::shared_ptr<WsSession>& s, std::string text) {
    s->out.push_back(std::move(text));
    // A size of 1 means that the queue was empty and no write is running. Otherwise the running
    // write's handler picks the text up, as a stream allows one write at a time.
    if (s->open && s->out.size() == 1) WriteNext(s);
  }
  void WriteNext(const std::shared_ptr<WsSession>& s) {
    s->ws.text(true);
    s->ws.async_write(net::buffer(s->out.front()), [this, s](beast::error_code ec, std::size_t) {
      // Popped only now, because the write's buffer points into this string.
      s->out.pop_front();
      if (ec) {
        s->out.clear();
        return;
      }
      if (!s->out.empty()) WriteNext(s);
    });
  }

  void PushText(std::string text) {
    // Callable from any thread: the sessions are touched only on the WebSocket thread. It returns
    // before the text is sent, and a text posted while no client is connected is lost.
    net::post(wsIoc, [this, text = std::move(text)] {
      for (auto& w : wsSessions)
        if (auto s = w.lock(); s && (s->open || s->accepting)) Send(s, text);
    });
  }
  void Push(std::int64_t code, const std::string& data) {
    std::string text;
    json::Writer w(text);
    w.BeginObject();
    w.Key("eventType");
    w.Int(code);
    if (!data.empty()) {
      w.Key("data");
      w.String(data);
    }
    w.EndObject();
    PushText(std::move(text));
  }
};

FakeAcuant::FakeAcuant() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
FakeAcuant::~FakeAcuant() = default;

int FakeAcuant::httpPort() const { return impl_->httpAcceptor.local_endpoint().port(); }
int FakeAcuant::wsPort() const { return impl_->wsAcceptor.local_endpoint().port(); }

void FakeAcuant::On(std::string method, std::string suffix, FakeAcuantReply reply) {
  std::lock_guard g(impl_->mu);
  impl_->rules.push_back({std::move(method), std::move(suffix), std::move(reply)});
}
void FakeAcuant::Push(std::int64_t eventType, std::string data) { impl_->Push(eventType, data); }
void FakeAcuant::PushRaw(std::string text) { impl_->PushText(std::move(text)); }
void FakeAcuant::DropWebSockets() {
  // Cuts the connection without a close frame. The pending read then fails, and its handler lowers
  // wsOpen, so the count may lag behind this call.
  net::post(impl_->wsIoc, [this] {
    for (auto& w : impl_->wsSessions)
      if (auto s = w.lock(); s && s->open) {
        beast::error_code ignored;
        beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      }
  });
}

std::vector<FakeAcuantRequest> FakeAcuant::RequestLog() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}
std::vector<std::string> FakeAcuant::Requests() const {
  std::vector<std::string> out;
  // RequestLog takes the lock itself; holding mu here as well would deadlock.
  for (const auto& r : RequestLog()) out.push_back(r.Line());
  return out;
}
std::vector<int> FakeAcuant::CloseCodes() const {
  std::lock_guard g(impl_->mu);
  return impl_->closeCodes;
}
std::vector<std::string> FakeAcuant::CloseReasons() const {
  std::lock_guard g(impl_->mu);
  return impl_->closeReasons;
}
std::vector<std::vector<std::pair<std::string, std::string>>> FakeAcuant::HandshakeHeaders() const {
  std::lock_guard g(impl_->mu);
  return impl_->handshakes;
}
int FakeAcuant::WebSocketsOpened() const {
  std::lock_guard g(impl_->mu);
  return impl_->wsOpened;
}
int FakeAcuant::WebSocketsOpen() const {
  std::lock_guard g(impl_->mu);
  return impl_->wsOpen;
}
std::vector<std::string> FakeAcuant::Sessions() const {
  std::lock_guard g(impl_->mu);
  return {impl_->sessions.begin(), impl_->sessions.end()};
}

std::string FakeAcuant::WhiteFrontImage() {
  // The explicit length is needed because of the zero byte inside: without it the string would end
  // after 4 of its 24 bytes.
  return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF white front\xFF\xD9", 24);
}
std::string FakeAcuant::DefaultDocument() {
  // The Base64 text can stand in the JSON string unescaped, as its alphabet has no quote or
  // backslash.
  return R"({"Images":{"Image-Array":[{"DocumentImage":{"Name":"White","Side":0,"Bitmap":{"image byte array":")" +
         lib::Base64Encode(WhiteFrontImage()) + R"("}}}]}})";
}

}  // namespace kestova::driver::testing
