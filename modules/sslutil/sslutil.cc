#include "sslutil/sslutil.h"

#include <openssl/err.h>

namespace kestova::sslutil {

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace kestova::sslutil
