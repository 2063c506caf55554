/*
 * Turns the first usable machine-id file into a UUID text with OpenSSL's HMAC-SHA256.
 * ReadMachineId yields 16 bytes or nothing, and GetMachineGUIDFrom takes the first success as the
 * key, with the fixed application text as the message. Nothing is cached, so each call reads the
 * files again.
 */
#include "datadir/machine_guid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/fs.h"
#include "lib/text.h"
#include "lib/uuid.h"

namespace kestova::datadir {

namespace {

// Changing this text changes every machine's identity.
constexpr std::string_view kApplicationId = "kestova-machine-guid-v1";

// A machine-id file holds 33 bytes; anything far larger is not one.
constexpr std::size_t kMaxIdFileSize = 4096;

// The -1 for other characters keeps a bad digit apart from a real 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a machine-id file, or nothing when it is unreadable or not
// 32 hexadecimal digits.
std::optional<std::array<std::uint8_t, 16>> ReadMachineId(const std::string& file) {
  auto content = lib::ReadFile(file, kMaxIdFileSize);
  if (!content.ok()) return std::nullopt;
  std::string_view hex = lib::TrimSpace(*content);
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, the first being the high half: "a3" gives 10 << 4 | 3 = 163.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace

const std::vector<std::string>& DefaultMachineIdFiles() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return files;
}

std::string GetMachineGUID() { return GetMachineGUIDFrom(DefaultMachineIdFiles()); }

std::string GetMachineGUIDFrom(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    auto id = ReadMachineId(file);
    if (!id) continue;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()),
             reinterpret_cast<const unsigned char*>(kApplicationId.data()), kApplicationId.size(),
             mac.data(), &mac_len) == nullptr ||
        mac_len < 16) {
      // A failed HMAC ends the search with empty text; later files are tried only when an earlier
      // one holds no valid id.
      return "";
    }
    std::array<std::uint8_t, 16> first{};
    std::copy_n(mac.begin(), first.size(), first.begin());
    return lib::FormatUUIDv4(first);
  }
  return "";
}

}  // namespace kestova::datadir
