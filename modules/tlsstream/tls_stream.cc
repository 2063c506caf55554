/*
 * Runs TLS over a non-blocking socket through a custom OpenSSL BIO, in steps that never wait. A
 * Step carries the bytes moved, an error, or the readiness that the socket needs before the step
 * is tried again; Block polls for that readiness and repeats the step. When a call fails after
 * bytes have moved, the bytes are reported first and the error is kept for the next step in that
 * direction. The error queue and errno are cleared before each handshake, read, write and shutdown
 * call, since the outcome is judged from both.
 */
#include "tlsstream/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestova::tlsstream {

namespace asio = boost::asio;
using error_code = Stream::error_code;

namespace {

// Small leading buffers of a write (an HTTP header before its body) are
// copied together into one record of at most this size.
constexpr std::size_t kGather = 16 * 1024;
// What one read from the socket may take at once while records come in a
// burst; the buffer goes back once it has been read empty.
constexpr int kReadAhead = 64 * 1024;

Stream::Socket* SocketOf(BIO* b) { return static_cast<Stream::Socket*>(BIO_get_data(b)); }

int BIOWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    n = ::send(SocketOf(b)->fd, data, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  // This flag makes SSL_get_error answer WANT_WRITE; without it a full socket buffer would look
  // like a broken connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
  return 0;
}

int BIORead(BIO* b, char* data, std::size_t len, std::size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(SocketOf(b)->fd, data, len, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    // recv leaves errno alone at end of stream, so the end is recorded here for BIOCtrl and
    // ErrorOf.
    SocketOf(b)->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(b);
  }
  return 0;
}

long BIOCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // Nothing is buffered in this BIO, so a flush has already succeeded; OpenSSL takes 0 as a
      // failure.
      return 1;
    case BIO_CTRL_EOF:
      return SocketOf(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* SocketMethod() {
  // Built once per process and never freed. If BIO_meth_new fails, the null is kept and every
  // later constructor reports an error.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestova socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, BIOWrite);
    BIO_meth_set_read_ex(m, BIORead);
    BIO_meth_set_ctrl(m, BIOCtrl);
    return m;
  }();
  return method;
}

error_code LastOpenSSLError() {
  const unsigned long e = ERR_get_error();
  // An empty queue still has to yield an error, or the caller would take the failure for success.
  if (e == 0) return asio::error::no_memory;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

}  // namespace

Stream::Stream(next_layer_type next, SSL_CTX* ctx) : next_(std::move(next)) {
  ERR_clear_error();
  // A step must get EAGAIN back from the socket instead of blocking in send or recv.
  next_.socket().non_blocking(true, init_ec_);
  if (init_ec_) return;
  sock_.fd = next_.socket().native_handle();
  BIO_METHOD* method = SocketMethod();
  ssl_ = method != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    init_ec_ = LastOpenSSLError();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  // The BIO keeps the address of sock_, so the Stream must not move while ssl_ lives.
  BIO_set_data(bio, &sock_);
  BIO_set_init(bio, 1);
  // One BIO serves both directions. ssl_ owns it from here, and SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Records leave the buffers OpenSSL writes them into one at a time, as
  // soon as they are written; those buffers go back when empty.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
}

Stream::~Stream() { SSL_free(ssl_); }

// Decrypted or read-ahead data inside OpenSSL does not make the socket readable, so a caller that
// waits on the socket must ask here first.
bool Stream::HasPending() { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

bool Stream::Usable(error_code& ec) {
  if (ssl_ == nullptr) {
    ec = init_ec_;
    return false;
  }
  // A closed socket's number may already belong to another connection.
  if (!next_.socket().is_open() || next_.socket().native_handle() != sock_.fd) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  return true;
}

error_code Stream::ErrorOf(int ret, int saved_errno) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return LastOpenSSLError();
      // After an end of stream errno says nothing about the cause, so that case falls through to
      // stream_truncated.
      if (saved_errno != 0 && !sock_.eof) return error_code(saved_errno, boost::system::system_category());
      return asio::ssl::error::stream_truncated;
    default: {
      const unsigned long e = ERR_peek_last_error();
      // OpenSSL may report a peer that closed without close_notify as a library error instead of a
      // system one; both end as stream_truncated.
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return asio::ssl::error::stream_truncated;
      }
      return LastOpenSSLError();
    }
  }
}

Stream::Step Stream::Deferred(error_code& stash) {
  Step st;
  // The exchange empties the stash, so a kept error is reported once.
  st.ec = std::exchange(stash, error_code{});
  return st;
}

Stream::Step Stream::Failed(int ret, int saved_errno) {
  Step st;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      st.want = Want::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      st.want = Want::kWrite;
      break;
    default:
      st.ec = ErrorOf(ret, saved_errno);
  }
  return st;
}

Stream::Step Stream::After(const Step& failed, Step moved, error_code& stash) {
  // With 4096 bytes read and then WANT_READ, the 4096 are returned and the want is dropped, as the
  // next step meets it again. A real error would be lost that way, because OpenSSL need not repeat
  // it, so it goes into the stash.
  if (moved.bytes == 0) return failed;
  stash = failed.ec;
  return moved;
}

Stream::Step Stream::HandshakeStep(handshake_type type) {
  Step st;
  if (!Usable(st.ec)) return st;
  // A handshake takes several steps, and setting the role again would reset one that is under way.
  if (!role_set_) {
    role_set_ = true;
    if (type == asio::ssl::stream_base::client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return st;
  // errno is handed over straight after the SSL call, before SSL_get_error or anything else can
  // change it.
  return Failed(r, errno);
}

Stream::Step Stream::ReadStep(const asio::mutable_buffer* bufs, std::size_t count) {
  Step st;
  if (read_ec_) return Deferred(read_ec_);
  if (count == 0) return st;
  if (!Usable(st.ec)) return st;
  for (std::size_t i = 0; i < count; ++i) {
    char* p = static_cast<char*>(bufs[i].data());
    const std::size_t size = bufs[i].size();
    for (std::size_t off = 0; off < size;) {
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      // One call yields data from at most one record, so the loop goes on until the buffers are
      // full or OpenSSL has no more.
      const int r = SSL_read_ex(ssl_, p + off, size - off, &got);
      if (r == 1) {
        off += got;
        st.bytes += got;
        continue;
      }
      return After(Failed(r, errno), st, read_ec_);
    }
  }
  return st;
}

Stream::Step Stream::WriteStep(const asio::const_buffer* bufs, std::size_t count) {
  Step st;
  if (write_ec_) return Deferred(write_ec_);
  if (count == 0) return st;
  if (!Usable(st.ec)) return st;
  // After a want, the caller must offer the same unsent bytes again, since OpenSSL may hold a
  // record made from them. Their address may differ, as this array's can, thanks to the
  // moving-buffer mode.
  std::array<char, kGather> gathered;
  std::size_t i = 0;
  std::size_t off = 0;
  while (i < count) {
    const char* data = static_cast<const char*>(bufs[i].data()) + off;
    std::size_t len = bufs[i].size() - off;
    // With a 200-byte header and a 100000-byte body, the first record takes the header and 16184
    // bytes of the body. The other 83816 are in the last buffer and are written from there without
    // a copy.
    if (len < kGather && i + 1 < count) {
      // Copied together with what follows, into one record.
      std::size_t n = 0;
      for (std::size_t j = i, o = off; j < count && n < kGather; ++j, o = 0) {
        const std::size_t take = std::min(bufs[j].size() - o, kGather - n);
        std::memcpy(gathered.data() + n, static_cast<const char*>(bufs[j].data()) + o, take);
        n += take;
      }
      data = gathered.data();
      len = n;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t wrote = 0;
    const int r = SSL_write_ex(ssl_, data, len, &wrote);
    if (r == 1) {
      st.bytes += wrote;
      // OpenSSL may take less than it was offered, so the position moves by what was written:
      // 16384 in that example uses up the header and leaves off at 16184 in the body.
      for (; wrote > 0 && i < count;) {
        const std::size_t left = bufs[i].size() - off;
        if (wrote < left) {
          off += wrote;
          wrote = 0;
        } else {
          wrote -= left;
          ++i;
          off = 0;
        }
      }
      continue;
    }
    return After(Failed(r, errno), st, write_ec_);
  }
  return st;
}

Stream::Step Stream::ShutdownStep() {
  Step st;
  if (!Usable(st.ec)) return st;
  for (int tries = 0; tries < 2; ++tries) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_shutdown(ssl_);
    if (r == 1) return st;
    if (r == 0) continue;  // ours is sent; the second call waits for the peer's
    st = Failed(r, errno);
    if (st.ec == asio::error::eof) st.ec = {};  // the peer's close_notify came first
    return st;
  }
  // Both calls returned 0: our close_notify is out and the peer's is still to come.
  st.want = Want::kRead;
  return st;
}

std::size_t Stream::Block(const std::function<Step()>& step, error_code& ec) {
  for (;;) {
    const Step st = step();
    if (st.want == Want::kNothing) {
      ec = st.ec;
      return st.bytes;
    }
    pollfd p{sock_.fd, static_cast<short>(st.want == Want::kRead ? POLLIN : POLLOUT), 0};
    // An interrupted poll just repeats the step. A hangup or socket error also ends the poll, and
    // the next step then finds the cause.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
}

void teardown(boost::beast::role_type, Stream& stream, boost::beast::error_code& ec) {
  // Our close_notify goes out if the socket takes it now.
  (void)stream.ShutdownStep();
  ec = {};
}

}  // namespace kestova::tlsstream
