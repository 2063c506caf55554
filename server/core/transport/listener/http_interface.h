// The interfaces between the listener's HTTP/1.1 server and whatever
// answers its requests (the router), without Boost.Beast: the request and
// reply types are only declared here, so that a header may name them, and
// derive from HTTPHandler, without bringing Beast to everyone who includes
// it. Code that looks into a request, a reply or a taken-over connection
// includes http_handler.h, which defines them (and checks that the
// declarations below are Beast's own types).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/error.h"

namespace boost::beast::http {
template <class Allocator>
class basic_fields;
template <class CharT, class Traits, class Allocator>
struct basic_string_body;
template <bool isRequest, class Body, class Fields>
class message;
}  // namespace boost::beast::http

namespace kestova::server {

namespace http_interface_internal {
using Fields = boost::beast::http::basic_fields<std::allocator<char>>;
using StringBody = boost::beast::http::basic_string_body<char, std::char_traits<char>, std::allocator<char>>;
}  // namespace http_interface_internal

// boost::beast::http::request<string_body> and response<string_body>.
using HTTPRequest = boost::beast::http::message<true, http_interface_internal::StringBody, http_interface_internal::Fields>;
using HTTPResponse = boost::beast::http::message<false, http_interface_internal::StringBody, http_interface_internal::Fields>;

class HijackedConnection;  // http_handler.h
using HijackedConnectionPtr = std::unique_ptr<HijackedConnection>;

// A reply body that the server sends after the handler has returned, read
// in pieces, so that a large file never sits in memory whole. Read runs on
// the server's pool for streamed bodies, never on an I/O thread.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  // The body's length in bytes, sent as the reply's Content-Length.
  virtual std::uint64_t Size() const = 0;
  // The next bytes, at most `size`, into `buf`. Ending (0) or failing
  // before Size() bytes were given ends the connection after the part sent.
  virtual lib::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};
using ReplyBodyPtr = std::unique_ptr<ReplyBody>;

// The connection a request arrived on, as its handler sees it.
class HTTPConnection {
 public:
  virtual ~HTTPConnection() = default;
  // The client's "ip:port" or "[v6]:port".
  virtual const std::string& RemoteAddress() const = 0;
  virtual bool IsTLS() const = 0;
  // Takes the connection over; after the handler returns the server writes
  // no response and reads no further request. Called at most once.
  virtual HijackedConnectionPtr Hijack() = 0;
  // The next bytes of the request's body, at most `size`, into `buf`; 0 at
  // its end. What the server read before the handler ran is in the
  // request's body already; only a streamed body (HTTPHandler::StreamsBody)
  // or one longer than the server reads ahead has more to give here. Blocks
  // the calling handler until bytes arrive (the read itself runs on the
  // connection's I/O thread); the body's progress deadlines end the
  // connection and fail the read. Sends "100 Continue" first when the
  // client waits for it. Errors: "http: request body too large" past the
  // handler's BodyLimit, and read failures.
  virtual lib::Result<std::size_t> ReadBody(char* buf, std::size_t size) { return std::size_t{0}; }
  // Sends `body` as the reply's body once the handler has returned, in place
  // of the reply's own (which must be empty): the status and headers are the
  // reply's, its Content-Length the body's size, and a HEAD request gets the
  // header only. Null drops a body set before. False when this connection
  // cannot stream a reply.
  virtual bool SetReplyBody(ReplyBodyPtr body) { return false; }
  // The context of the request being served. It ends when the client goes
  // away while the handler runs (the connection is closed or reset before
  // anything more of it arrives), when the server stops, and once the
  // handler has returned; work done for the client alone runs under it.
  virtual lib::ContextPtr Context() const { return lib::Background(); }
};

class HTTPHandler {
 public:
  static constexpr std::uint64_t kDefaultBodyLimit = 32ull << 20;
  // How much of a body that is not streamed the server reads into the
  // request before the handler runs; the rest, if any, comes through
  // HTTPConnection::ReadBody.
  static constexpr std::uint64_t kBodyReadAhead = 1ull << 20;

  virtual ~HTTPHandler() = default;
  // `res` arrives with status 200, the request's version and keep-alive.
  virtual void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) = 0;
  // The largest body read into memory for a request with this header (its
  // body still empty); a larger one is answered 413.
  virtual std::uint64_t BodyLimit(const HTTPRequest& header) const { return kDefaultBodyLimit; }
  // True for a streamed upload: ServeHTTP runs once the header and the
  // first bytes of the body are in (at once when the client waits for
  // "100 Continue"), on the server's pool for streamed bodies rather than
  // its workers, and reads the body through HTTPConnection::ReadBody (so it
  // can refuse a body before it is sent, and need not hold it in memory).
  // A declared length above BodyLimit is then the handler's to refuse.
  // Otherwise the server reads the body whole (up to its read-ahead) on the
  // connection's I/O thread before the handler runs.
  virtual bool StreamsBody(const HTTPRequest& header) const { return false; }
  // True: the handler never blocks, so it answers this request on the
  // connection's I/O thread and never waits for a worker.
  virtual bool AnswersInline(const HTTPRequest& header) const { return false; }
};

}  // namespace kestova::server
