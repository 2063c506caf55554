#include "server/certificates/store/crl_name.h"

#include "lib/text.h"

namespace kestova::server {

char crlFileNameChar(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
      c == '_') {
    return static_cast<char>(c);
  }
  return '_';
}

std::string sanitizeFileName(std::string_view ca_name) {
  std::string out;
  out.reserve(ca_name.size());
  for (std::size_t i = 0; i < ca_name.size();) {
    int size = 1;
    char c = crlFileNameChar(lib::DecodeRune(ca_name, i, size));
    i += static_cast<std::size_t>(size);
    if (c == '_' && (out.empty() || out.back() == '_')) continue;  // collapse, trim the front
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string crlFileName(std::string_view ca_name) { return sanitizeFileName(ca_name) + ".crl"; }

}  // namespace kestova::server
