// The success replies of the checks' administrator routes:
// {"status":"success","data": ...}, the data written straight into the
// reply so that described records keep their key order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json.h"
#include "server/core/http/router/http.h"

namespace kestova::server::checkroutes {

// 200 {"status":"success","data": what `write` writes}.
inline void ReplyData(Response& res, const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("data");
  write(w);
  w.EndObject();
  res.JSONText(200, std::move(out));
}

// 200 {"status":"success","data":{"message": message}}.
inline void ReplyMessage(Response& res, std::string_view message) {
  ReplyData(res, [message](json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.EndObject();
  });
}

}  // namespace kestova::server::checkroutes
