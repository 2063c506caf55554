// A TLS stream over a TCP stream that holds no buffer of its own: OpenSSL
// reads records straight from the socket and writes them straight to it,
// woken by the socket's readiness. With SSL_MODE_RELEASE_BUFFERS OpenSSL's
// record buffers go back as soon as they are empty, so an idle connection
// holds only the SSL object. It has the interface of an Asio SSL stream
// (AsyncReadStream, AsyncWriteStream, handshake and shutdown, next_layer()),
// so Beast's HTTP and WebSocket code runs over it unchanged.
//
//   tlsstream::Stream tls(beast::tcp_stream(std::move(sock)), ctx.native_handle());
//   auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, token);
//   auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), token);
//
// Every operation must run on the stream's executor, one thread; a read and
// a write may be in flight at once. Closing the TCP socket (on that thread)
// ends the operations in flight and fails every later one: OpenSSL never
// touches a descriptor the stream no longer owns.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <functional>
#include <utility>

namespace kestova::tlsstream {

class Stream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using error_code = boost::beast::error_code;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  // `ctx` is only referenced by the SSL object made from it. The socket of
  // `next` must be open.
  Stream(next_layer_type next, SSL_CTX* ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  // Decrypted or received bytes held beyond what the socket shows: a read
  // completes without waiting for the peer.
  bool HasPending();

  // What one step of an operation needs before it can go on.
  enum class Want { kNothing, kRead, kWrite };
  struct Step {
    Want want = Want::kNothing;
    std::size_t bytes = 0;
    error_code ec;
  };

  // One try of each operation; the asynchronous forms below repeat it when
  // the socket is ready. Read and Write move as many bytes as they can
  // without blocking (bytes > 0 with Want::kNothing), or say what to wait
  // for when they moved none.
  Step HandshakeStep(handshake_type type);
  Step ReadStep(const boost::asio::mutable_buffer* bufs, std::size_t count);
  Step WriteStep(const boost::asio::const_buffer* bufs, std::size_t count);
  Step ShutdownStep();

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return Run<false, void(error_code)>([this, type] { return HandshakeStep(type); }, std::forward<Token>(token));
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run<false, void(error_code)>([this] { return ShutdownStep(); }, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    Gathered<boost::asio::mutable_buffer> g(buffers);
    return Run<true, void(error_code, std::size_t)>([this, g] { return ReadStep(g.bufs, g.count); },
                                                std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Gathered<boost::asio::const_buffer> g(buffers);
    return Run<true, void(error_code, std::size_t)>([this, g] { return WriteStep(g.bufs, g.count); },
                                                std::forward<Token>(token));
  }

  // Blocking forms (SyncReadStream, SyncWriteStream), for code that blocks
  // its thread anyway: they wait for the socket with poll().
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    Gathered<boost::asio::mutable_buffer> g(buffers);
    return Block([&] { return ReadStep(g.bufs, g.count); }, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    Gathered<boost::asio::const_buffer> g(buffers);
    return Block([&] { return WriteStep(g.bufs, g.count); }, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  void handshake(handshake_type type, error_code& ec) {
    Block([&] { return HandshakeStep(type); }, ec);
  }
  void shutdown(error_code& ec) {
    Block([&] { return ShutdownStep(); }, ec);
  }

  // The largest number of buffers of a sequence one operation takes; the
  // rest wait for the next (a stream may move fewer bytes than asked).
  static constexpr std::size_t kMaxBuffers = 16;

 private:
  template <class Buffer>
  struct Gathered {
    template <class Sequence>
    explicit Gathered(const Sequence& seq) {
      for (auto it = boost::asio::buffer_sequence_begin(seq); it != boost::asio::buffer_sequence_end(seq); ++it) {
        Buffer b(*it);
        if (b.size() == 0) continue;
        if (count == kMaxBuffers) break;
        bufs[count++] = b;
      }
    }
    Buffer bufs[kMaxBuffers];
    std::size_t count = 0;
  };

  // Repeats `step` until it needs nothing more, waiting for the socket in
  // between; a result that is there at once is delivered through the
  // executor, never from inside the call that starts the operation.
  template <bool kBytes, class StepFn>
  struct Op {
    Stream& s;
    StepFn step;
    Step last{};
    bool done = false;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!done) {
        if (ec) {
          last = Step{Want::kNothing, 0, ec};
        } else {
          last = step();
          if (last.want != Want::kNothing) {
            waited = true;
            s.next_.socket().async_wait(last.want == Want::kRead ? next_layer_type::socket_type::wait_read
                                                                 : next_layer_type::socket_type::wait_write,
                                        std::move(self));
            return;
          }
        }
        done = true;
        if (!waited) {
          boost::asio::post(std::move(self));
          return;
        }
      }
      if constexpr (kBytes) {
        self.complete(last.ec, last.bytes);
      } else {
        self.complete(last.ec);
      }
    }
  };

  template <bool kBytes, class Signature, class StepFn, class Token>
  auto Run(StepFn step, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(Op<kBytes, StepFn>{*this, std::move(step)}, token,
                                                        next_.socket());
  }

  // Repeats `step` until it needs nothing more, blocking in poll() between.
  std::size_t Block(const std::function<Step()>& step, error_code& ec);

  // False (with `ec` set) when the socket the SSL object was given is no
  // longer the stream's.
  bool Usable(error_code& ec);
  // The error of a failed call that returned `ret`, with errno right after it.
  error_code ErrorOf(int ret, int saved_errno);
  // The failure of a read or write that moved bytes before it, kept in
  // `stash` while those bytes are delivered, reported by the next call.
  Step Deferred(error_code& stash);
  // What a call that returned `ret` (not success) waits for, or its error.
  Step Failed(int ret, int saved_errno);
  // A read or write that `failed` after it had `moved` bytes: those bytes,
  // with the failure kept for the next call; else the failure itself.
  static Step After(const Step& failed, Step moved, error_code& stash);

 public:
  // What the stream's BIO reads and writes: the socket, without signals.
  struct Socket {
    int fd = -1;
    bool eof = false;  // a read saw the peer's end of the stream
  };

 private:
  next_layer_type next_;
  SSL* ssl_ = nullptr;
  Socket sock_;
  error_code init_ec_;
  error_code read_ec_;   // a read's failure after the bytes it delivered
  error_code write_ec_;  // a write's failure after the bytes it took
  bool role_set_ = false;
};

// The end of a WebSocket connection over the stream: close_notify (the
// socket closes with its owner). The synchronous form does not wait for the
// peer's.
void teardown(boost::beast::role_type role, Stream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace kestova::tlsstream
