// The request signatures of the vendors whose interfaces sign each call
// with a secret instead of sending it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/time.h"

namespace kestova::server::acme {

// The lower-case hexadecimal SHA-1 of `data`.
std::string SHA1Hex(std::string_view data);
// The lower-case hexadecimal HMAC-SHA1 of `data` under `key`.
std::string HMACSHA1Hex(std::string_view key, std::string_view data);

// OVH: "$1$" and the SHA-1 of "secret+consumer key+method+full URL+body+
// timestamp" in hexadecimal.
std::string OVHSignature(std::string_view application_secret, std::string_view consumer_key,
                         std::string_view method, std::string_view url, std::string_view body,
                         std::int64_t timestamp);

// WEDOS WAPI: the SHA-1 of the user, the SHA-1 of the password and the hour
// ("00" to "23") of Prague's civil time, all in hexadecimal.
std::string WedosAuth(std::string_view user, std::string_view password, int prague_hour);
// The hour of Prague's civil time (CET, CEST from the last Sunday of March
// to the last Sunday of October, changing at 01:00 UTC) at `t`.
int PragueHour(lib::Time t);

// Active24 and Websupport: the HMAC-SHA1 (hexadecimal) of
// "<METHOD> <path> <unix time>" under the secret, sent as the password of
// HTTP Basic authentication with the API key as the user.
std::string KeySecretSignature(std::string_view secret, std::string_view method, std::string_view path,
                               std::int64_t unix_time);
// The "Authorization" header value of that scheme.
std::string KeySecretAuthorization(std::string_view api_key, std::string_view secret, std::string_view method,
                                   std::string_view path, std::int64_t unix_time);

}  // namespace kestova::server::acme
