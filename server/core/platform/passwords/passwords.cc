/*
 * Hashes and checks passwords with bcrypt and makes random ones. Salts and generated passwords
 * both draw on the kernel's random source through RandomBytes. Hashing reports bad input as an
 * error, while checking answers false for it, so callers of CheckPassword cannot tell a malformed
 * hash from a wrong password.
 */
#include "server/core/platform/passwords/passwords.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::server {

namespace {

lib::Status RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues until the buffer is full.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return lib::Errorf("failed to read random bytes: %s", lib::ErrnoText(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// struct crypt_data is about 32 KiB: on the heap, zeroed.
std::unique_ptr<crypt_data> NewCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

bool ContainsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

lib::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return lib::Error("bcrypt: password length exceeds 72 bytes");
  }
  // crypt_r takes a C string and would stop at the NUL, making "abc" and "abc\0x" hash alike.
  if (ContainsNul(password)) return lib::Error("bcrypt: password contains a NUL byte");
  // bcrypt salts are 128 bits, hence 16 bytes.
  char random[16];
  if (auto st = RandomBytes(random, sizeof random); !st.ok()) return st.error();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), random, sizeof random, setting,
                       sizeof setting) == nullptr) {
    return lib::Errorf("bcrypt: cannot make salt: %s", lib::ErrnoText(errno));
  }
  auto data = NewCryptData();
  std::string pw(password);
  const char* hash = crypt_r(pw.c_str(), setting, data.get());
  // libxcrypt can report failure by a string starting with '*' as well as by null; such a string
  // must never be stored as a hash.
  if (hash == nullptr || hash[0] == '*') return lib::Errorf("bcrypt: hashing failed: %s", lib::ErrnoText(errno));
  return std::string(hash);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes || ContainsNul(password) || ContainsNul(hash)) return false;
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;  // bcrypt only
  auto data = NewCryptData();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash serves as the setting: crypt_r takes the prefix, cost and salt from its start,
  // so hashes made at another cost still verify.
  const char* out = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return false;
  std::string_view computed(out);
  if (computed.size() != hash.size()) return false;
  // Compare without an early exit.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  return diff == 0;
}

// Draws 32 bytes at a time and maps the accepted ones to characters: 0 and 62 both give 'A', 247
// gives '9' (247 % 62 = 61), and 250 is skipped. Without the skip, the first eight letters would
// come up more often.
lib::Result<std::string> RandomPassword(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    unsigned char b[32];
    if (auto st = RandomBytes(b, sizeof b); !st.ok()) return st.error();
    for (unsigned char c : b) {
      // 248 = 4 * 62: drop the rest so every character is equally likely.
      if (c < 248 && out.size() < length) out.push_back(kAlphabet[c % kSize]);
    }
  }
  return out;
}

}  // namespace kestova::server
