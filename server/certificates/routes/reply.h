// The reply helpers that every file of the certificate routes shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json.h"
#include "lib/record.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct CertificateSubject;

// A country code as the subject takes it: "" stays "", a known alpha-3
// code becomes its alpha-2 code, two ASCII letters stay; anything else
// gives the refusal's text.
std::optional<std::string> normalizeCountry(std::string& c);

// The subject of a new certificate: common name, organization and country
// trimmed, the common name `default_cn` when empty, the country "CZ" when
// empty and then as normalizeCountry says, common name and organization at
// most 64 characters. Gives the refusal's text when a value cannot be written.
std::optional<std::string> makeSubject(CertificateSubject& subject, std::string_view cn, std::string default_cn,
                                       std::string_view organization, std::string_view country);

// A new random record UUID; "" (logged) when the random source fails.
std::string newRecordUUID(logging::Logger* log);

// {"status", "message", "uuid", "certificate"}: the reply of a change to
// the store; "uuid" names the record a route made, and is left out otherwise.
struct apiCertificateResponsePayload {
  std::string Status;
  std::string Message;
  std::string UUID;
  json::Value Certificate;  // null: the pages reload the list
  static const lib::RecordInfo& Describe();
};

// 200 {"status": "success", "message": message, "certificate": null}.
inline void respondSuccess(Response& res, std::string_view message) {
  respondRecord(res, 200, apiCertificateResponsePayload{"success", std::string(message), "", nullptr});
}

// 200 {"status": "success", "message": message, "uuid": uuid, "certificate": null}
// for a route that made the record `uuid`.
inline void respondCreated(Response& res, std::string_view message, std::string uuid) {
  respondRecord(res, 200, apiCertificateResponsePayload{"success", std::string(message), std::move(uuid), nullptr});
}

}  // namespace kestova::server
