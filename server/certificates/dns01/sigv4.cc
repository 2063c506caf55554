#include "server/certificates/dns01/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "lib/text.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

namespace {

std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Trimmed(std::string_view v) {
  // Leading and trailing blanks go; inner runs of blanks become one.
  std::string out;
  bool blank = false;
  for (char c : lib::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Canonical(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : headers) out.emplace_back(lib::AsciiLower(k), Trimmed(v));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  if (!query.empty()) {
    for (const std::string& kv : lib::Split(query, "&")) {
      if (kv.empty()) continue;
      const auto eq = kv.find('=');
      params.emplace_back(QueryEscape(Decode(kv.substr(0, eq))),
                          eq == std::string::npos ? "" : QueryEscape(Decode(kv.substr(eq + 1))));
    }
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string SigV4Signer::SigningKey(std::string_view date) const {
  std::string k = HMACSHA256("AWS4" + SecretAccessKey, date);
  k = HMACSHA256(k, Region);
  k = HMACSHA256(k, Service);
  return HMACSHA256(k, "aws4_request");
}

std::string SigV4Signer::CanonicalRequest(std::string_view method, std::string_view path, std::string_view query,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          std::string_view body) {
  const auto hs = Canonical(headers);
  std::string out;
  out += method;
  out += '\n';
  out += path.empty() ? "/" : path;
  out += '\n';
  out += CanonicalQuery(query);
  out += '\n';
  std::string names;
  for (const auto& [k, v] : hs) {
    out += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  out += '\n';
  out += names;
  out += '\n';
  out += SHA256Hex(body);
  return out;
}

std::string SigV4Signer::StringToSign(std::string_view amz_date, std::string_view canonical_request) const {
  const std::string_view date = amz_date.substr(0, 8);
  std::string out = "AWS4-HMAC-SHA256\n";
  out += amz_date;
  out += '\n';
  out += std::string(date) + "/" + Region + "/" + Service + "/aws4_request\n";
  out += SHA256Hex(canonical_request);
  return out;
}

std::string SigV4Signer::Authorization(std::string_view method, std::string_view path, std::string_view query,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view body, std::string_view amz_date) const {
  const std::string creq = CanonicalRequest(method, path, query, headers, body);
  const std::string sts = StringToSign(amz_date, creq);
  const std::string sig = HexLower(HMACSHA256(SigningKey(amz_date.substr(0, 8)), sts));
  std::string names;
  for (const auto& [k, v] : Canonical(headers)) {
    if (!names.empty()) names += ';';
    names += k;
  }
  return "AWS4-HMAC-SHA256 Credential=" + AccessKeyID + "/" + std::string(amz_date.substr(0, 8)) + "/" + Region +
         "/" + Service + "/aws4_request, SignedHeaders=" + names + ", Signature=" + sig;
}

}  // namespace kestova::server::acme
