// How the hub sets up a page's WebSocket before the handshake: no
// compression, and messages from the page no longer than
// WSHub::kMaxMessageSize (a longer one ends the connection with close 1009).
// Brings Boost.Beast: for the hub's connection code and its fuzz target only.
//
//   websocket::stream<HTTPTLSStream&> ws(stream);
//   server::SetPageStreamOptions(ws);
//   ws.accept(req, ec);
#pragma once

#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/core/admin/wshub/wshub.h"

namespace kestova::server {

template <class NextLayer>
void SetPageStreamOptions(boost::beast::websocket::stream<NextLayer>& ws) {
  ws.set_option(boost::beast::websocket::permessage_deflate{});  // compression stays off
  ws.read_message_max(WSHub::kMaxMessageSize);
}

}  // namespace kestova::server
