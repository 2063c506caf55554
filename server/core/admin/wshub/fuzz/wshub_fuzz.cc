// The hub's WebSocket frame reader over any bytes: a server stream set up as
// the hub sets up a page's (SetPageStreamOptions) on an in-memory stream,
// a fixed upgrade request, then the input as what the page sends, read
// message after message as the page's reader does until the stream fails
// or closes. The replies (pongs, the close frame) go to the other end.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/core/admin/wshub/ws_stream.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\n"
    "Host: srv-1\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ioc;
  beast::test::stream page(ioc);
  beast::test::stream server(ioc);
  page.connect(server);
  server.append(kUpgrade);
  server.append(std::string_view(reinterpret_cast<const char*>(data), size));
  server.close_remote();  // the page sends nothing more; what the server writes still reaches it

  websocket::stream<beast::test::stream&> ws(server);
  kestova::server::SetPageStreamOptions(ws);
  ws.control_callback([](websocket::frame_type, beast::string_view) {});
  beast::error_code ec;
  ws.accept(ec);
  if (ec) std::abort();  // the fixed upgrade request is valid
  beast::flat_buffer buf;
  for (int i = 0; i < 10000; ++i) {
    ws.read(buf, ec);
    if (ec) break;
    if (buf.size() > kestova::server::WSHub::kMaxMessageSize) std::abort();
    buf.consume(buf.size());
  }
  return 0;
}
