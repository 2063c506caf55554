/*
 * Turns bytes into base64 text and back in either of two alphabets. Encoding packs three bytes
 * into 24 bits and looks up four 6-bit digits. Decoding maps characters through reverse tables
 * built at compile time and emits a byte whenever eight bits have gathered. Malformed text comes
 * back as an error result.
 */
#include "lib/base64.h"

#include "lib/format.h"

namespace kestova::lib {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeTable {
  std::int8_t v[256];
  // Bytes outside the alphabet keep -1, which tells them apart from the valid digit 0.
  constexpr explicit DecodeTable(const char* alphabet) : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kStdTable(kStd);
constexpr DecodeTable kURLTable(kURL);

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool padding) {
  const char* a = alphabet == Base64Alphabet::kURL ? kURL : kStd;
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t o = 0;
  std::size_t i = 0;
  // Written as i + 3 <= n because n - 3 would wrap around for inputs shorter than three bytes.
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out[o++] = a[(v >> 18) & 63];
    out[o++] = a[(v >> 12) & 63];
    out[o++] = a[(v >> 6) & 63];
    out[o++] = a[v & 63];
  }
  std::size_t rest = n - i;
  if (rest > 0) {
    // The left-over bytes sit at the top of the 24 bits with zeros below: "f" (0x66) gives digits
    // 25 and 32, so "Zg", then "==" when padded.
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    if (rest == 2) v |= std::uint32_t(p[i + 1]) << 8;
    out[o++] = a[(v >> 18) & 63];
    out[o++] = a[(v >> 12) & 63];
    if (rest == 2) out[o++] = a[(v >> 6) & 63];
    else if (padding) out[o++] = '=';
    if (padding) out[o++] = '=';
  }
  out.resize(o);
  return out;
}

Result<std::string> Base64Decode(std::string_view input, Base64Alphabet alphabet, bool padding) {
  const DecodeTable& t = alphabet == Base64Alphabet::kURL ? kURLTable : kStdTable;
  // Line breaks are ignored, as in PEM bodies and wrapped text.
  std::string stripped;
  std::string_view text = input;
  if (input.find_first_of("\r\n") != std::string_view::npos) {
    stripped.reserve(input.size());
    for (char c : input)
      if (c != '\r' && c != '\n') stripped.push_back(c);
    text = stripped;
  }
  std::size_t n = text.size();
  std::size_t data_end = n;
  if (padding) {
    // At most two '=' are taken off; any other stays in the data and fails the table lookup.
    if (n >= 1 && text[n - 1] == '=') --data_end;
    if (n >= 2 && text[n - 2] == '=') --data_end;
  }
  std::string out;
  out.reserve(data_end / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    std::int8_t v = t.v[static_cast<unsigned char>(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    // Bits already written may fall off the top of acc. The count of unwritten ones goes 6, 4, 2,
    // 0 over each four characters.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One left-over character carries 6 bits, too few for a byte.
  std::size_t tail = data_end % 4;
  if (tail == 1) return Errorf("illegal base64 data at input byte %d", data_end - 1);
  if (padding) {
    // Padding must complete the last quantum exactly.
    std::size_t pads = n - data_end;
    // "Zg=" has tail 2 and one pad, and 2 + 1 is not 4, so it is refused.
    if ((tail == 0 && pads != 0) || (tail != 0 && tail + pads != 4)) {
      return Errorf("illegal base64 data at input byte %d", data_end);
    }
  } else if (tail != 0 && n != data_end) {
    return Errorf("illegal base64 data at input byte %d", data_end);
  }
  return out;
}

}  // namespace kestova::lib
