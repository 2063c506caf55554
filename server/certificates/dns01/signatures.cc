#include "server/certificates/dns01/signatures.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "server/certificates/dns01/sigv4.h"

namespace kestova::server::acme {

std::string SHA1Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string HMACSHA1Hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string OVHSignature(std::string_view application_secret, std::string_view consumer_key,
                         std::string_view method, std::string_view url, std::string_view body,
                         std::int64_t timestamp) {
  std::string text(application_secret);
  text += '+';
  text += consumer_key;
  text += '+';
  text += method;
  text += '+';
  text += url;
  text += '+';
  text += body;
  text += '+';
  text += std::to_string(timestamp);
  return "$1$" + SHA1Hex(text);
}

std::string WedosAuth(std::string_view user, std::string_view password, int prague_hour) {
  return SHA1Hex(std::string(user) + SHA1Hex(password) + lib::Sprintf("%02d", prague_hour));
}

namespace {

// The Unix time of 01:00 UTC on the last Sunday of `month` in `year`.
std::int64_t LastSundayOneUTC(int year, int month) {
  lib::Time end = lib::Time::DateUTC(year, month + 1, 0, 1);  // the month's last day
  const int back = end.civil().weekday;                       // days since Sunday
  return end.Unix() - std::int64_t{back} * 86400;
}

}  // namespace

int PragueHour(lib::Time t) {
  const std::int64_t unix = t.Unix();
  const int year = t.UTC().civil().year;
  const bool summer = unix >= LastSundayOneUTC(year, 3) && unix < LastSundayOneUTC(year, 10);
  return t.InOffset(summer ? 7200 : 3600).civil().hour;
}

std::string KeySecretSignature(std::string_view secret, std::string_view method, std::string_view path,
                               std::int64_t unix_time) {
  return HMACSHA1Hex(secret, std::string(method) + " " + std::string(path) + " " + std::to_string(unix_time));
}

std::string KeySecretAuthorization(std::string_view api_key, std::string_view secret, std::string_view method,
                                   std::string_view path, std::int64_t unix_time) {
  return "Basic " + lib::Base64Encode(std::string(api_key) + ":" + KeySecretSignature(secret, method, path, unix_time));
}

}  // namespace kestova::server::acme
