#include "server/operations/tunnel/testing/fake_portal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>

namespace kestova::server::tunnel::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {
constexpr auto kLimit = std::chrono::seconds(30);
}

struct FakePortal::Impl {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<PortalHandshake> handshakes;  // guarded by mu
  std::vector<std::string> messages;        // guarded by mu
  std::vector<std::uint16_t> closeCodes;    // guarded by mu
  std::size_t ended = 0;                    // guarded by mu

  struct Session : std::enable_shared_from_this<Session> {
    Impl* owner;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    std::deque<std::string> out;
    Session(Impl* o, tcp::socket s) : owner(o), ws(std::move(s), o->tls) {}

    void Begin() {
      auto self = shared_from_this();
      ws.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->End(false);
        http::async_read(self->ws.next_layer(), self->buffer, self->upgrade, [self](beast::error_code ec2, std::size_t) {
          if (ec2) return self->End(false);
          {
            std::lock_guard lock(self->owner->mu);
            if (self->owner->holding) {
              self->owner->held.push_back(self);
              self->owner->changed.notify_all();
              return;
            }
          }
          self->Accept();
        });
      });
    }
    void Accept() {
      auto self = shared_from_this();
      PortalHandshake h;
          h.target = std::string(self->upgrade.target());
          h.authorization = std::string(self->upgrade[http::field::authorization]);
          h.protocol = std::string(self->upgrade[http::field::sec_websocket_protocol]);
          self->ws.read_message_max(64u << 20);
          self->ws.async_accept(self->upgrade, [self, h](beast::error_code ec3) {
            if (ec3) return self->End(false);
            {
              std::lock_guard lock(self->owner->mu);
              self->owner->handshakes.push_back(h);
              self->owner->current = self;
              beast::error_code ignored;
              self->owner->clientPort = beast::get_lowest_layer(self->ws).socket().remote_endpoint(ignored).port();
            }
            self->owner->changed.notify_all();
            self->buffer.clear();
            self->Read();
          });
    }
    void Read() {
      auto self = shared_from_this();
      ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
        if (ec) return self->End(true);
        bool stop = false;
        {
          std::lock_guard lock(self->owner->mu);
          self->owner->messages.push_back(beast::buffers_to_string(self->buffer.data()));
          if (self->owner->stopReading) {
            self->owner->stopReading = false;
            self->owner->keptOpen.push_back(self);
            stop = true;
          }
        }
        self->owner->changed.notify_all();
        self->buffer.consume(self->buffer.size());
        if (!stop) self->Read();
      });
    }
    void Write(std::string text) {
      out.push_back(std::move(text));
      if (out.size() == 1) WriteNext();
    }
    void WriteNext() {
      auto self = shared_from_this();
      ws.text(true);
      ws.async_write(net::buffer(out.front()), [self](beast::error_code ec, std::size_t) {
        self->out.pop_front();
        if (ec) {
          self->out.clear();
          return;
        }
        if (!self->out.empty()) self->WriteNext();
      });
    }
    void End(bool opened) {
      {
        std::lock_guard lock(owner->mu);
        if (opened) {
          if (ws.reason().code != 0) owner->closeCodes.push_back(static_cast<std::uint16_t>(ws.reason().code));
          ++owner->ended;
        }
        if (owner->current.get() == this) owner->current.reset();
      }
      owner->changed.notify_all();
    }
  };
  std::shared_ptr<Session> current;  // guarded by mu; the newest open connection
  bool holding = false;                         // guarded by mu
  std::vector<std::shared_ptr<Session>> held;   // guarded by mu
  int clientPort = 0;                           // guarded by mu
  bool stopReading = false;                     // guarded by mu
  std::vector<std::shared_ptr<Session>> keptOpen;  // guarded by mu

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(this, std::move(s))->Begin();
      Accept();
    });
  }

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kLimit, pred);
  }
};

FakePortal::FakePortal(const std::string& cert_pem, const std::string& key_pem) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->tls.use_certificate_chain(net::buffer(cert_pem), ec);
  if (!ec) impl_->tls.use_private_key(net::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(16, ec);
  if (ec) return;
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  impl_->work.emplace(net::make_work_guard(impl_->ioc));
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakePortal::~FakePortal() {
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Sessions left in handlers that never ran hold themselves; drop them.
  impl_->current.reset();
  impl_->held.clear();
  impl_->keptOpen.clear();
}

std::string FakePortal::URL() const { return "wss://127.0.0.1:" + std::to_string(port_); }

bool FakePortal::WaitConnections(std::size_t n) {
  return impl_->WaitFor([&] { return impl_->handshakes.size() >= n; });
}

std::vector<PortalHandshake> FakePortal::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

void FakePortal::Send(const std::string& text) {
  std::shared_ptr<Impl::Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = impl_->current;
  }
  if (s) net::post(impl_->ioc, [s, text] { s->Write(text); });
}

void FakePortal::Close() {
  std::shared_ptr<Impl::Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = impl_->current;
  }
  if (!s) return;
  net::post(impl_->ioc, [s] { s->ws.async_close(websocket::close_code::normal, [s](beast::error_code) {}); });
}

bool FakePortal::WaitMessages(std::size_t n) {
  return impl_->WaitFor([&] { return impl_->messages.size() >= n; });
}

std::vector<std::string> FakePortal::Messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<std::uint16_t> FakePortal::CloseCodes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeCodes;
}

void FakePortal::HoldHandshakes() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void FakePortal::ReleaseHandshakes() {
  std::vector<std::shared_ptr<Impl::Session>> held;
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
    held.swap(impl_->held);
  }
  for (auto& s : held) net::post(impl_->ioc, [s] { s->Accept(); });
}

bool FakePortal::WaitHeld(std::size_t n) {
  return impl_->WaitFor([&] { return impl_->held.size() >= n; });
}

bool FakePortal::WaitEnded(std::size_t n) {
  return impl_->WaitFor([&] { return impl_->ended >= n; });
}

int FakePortal::ClientPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->clientPort;
}

void FakePortal::StopReadingAfterTheNextMessage() {
  std::lock_guard lock(impl_->mu);
  impl_->stopReading = true;
}

void FakePortal::CloseKeptOpen() {
  std::vector<std::shared_ptr<Impl::Session>> kept;
  {
    std::lock_guard lock(impl_->mu);
    kept.swap(impl_->keptOpen);
  }
  for (auto& s : kept) {
    net::post(impl_->ioc, [s] {
      beast::error_code ignored;
      beast::get_lowest_layer(s->ws).socket().close(ignored);
      s->End(true);
    });
  }
}

}  // namespace kestova::server::tunnel::testing
