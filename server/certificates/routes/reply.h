// The reply helpers that every file of the certificate routes shares.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/json.h"
#include "lib/record.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

// {"status", "message", "certificate"}: the reply of a change to the store.
struct apiCertificateResponsePayload {
  std::string Status;
  std::string Message;
  json::Value Certificate;  // null: the pages reload the list
  static const lib::RecordInfo& Describe();
};

// The record as JSON with `status`; 500 {"error": "Internal server error"}
// when it cannot be written.
template <class R>
void respondRecord(Response& res, int status, const R& record) {
  auto text = lib::ToJSON(record);
  if (!text.ok()) return respondErrorObject(res, 500, "Internal server error");
  res.JSONText(status, std::move(*text));
}

// 200 {"status": "success", "message": message, "certificate": null}.
inline void respondSuccess(Response& res, std::string_view message) {
  respondRecord(res, 200, apiCertificateResponsePayload{"success", std::string(message), nullptr});
}

}  // namespace kestova::server
