/*
 * Makes version-4 UUIDs from kernel random bytes and checks the shape of UUID texts. Generation
 * fills 16 bytes and leaves the fixed bits and the layout to FormatUUIDv4.
 */
#include "lib/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::lib {

std::string FormatUUIDv4(std::array<std::uint8_t, 16> b) {
  // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Keeps six bits under the prefix 10, so this digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

Result<std::string> generateUUID() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, or be interrupted by a signal; the loop then
  // continues from got.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading random bytes: %s", ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return FormatUUIDv4(b);
}

// Checks length, hyphens and digits only; version and variant are not examined.
bool isValidUUID(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kestova::lib
