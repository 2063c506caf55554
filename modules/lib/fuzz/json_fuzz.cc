// The JSON reader over any bytes, whole (Parse) and as a first value
// (ParseFirst). What it reads must survive the writer: a value that
// serializes gives a text that reads back, and writing settles after one
// round.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace {

// The text of a value, or nothing for one the writer refuses (inf from 1e999).
std::optional<std::string> Written(const kestova::json::Value& v) {
  auto text = kestova::json::Serialize(v);
  if (!text.ok()) return std::nullopt;
  return *text;
}

// Written text reads back, and from its first reading on it stays the same
// text: the one round may only settle what the reader keeps apart and the
// writer does not ("-0e0", a double, is written "-0", which reads as 0).
void CheckRoundTrip(const kestova::json::Value& v) {
  const auto first = Written(v);
  if (!first) return;
  std::optional<std::string> prev = first;
  for (int round = 0; round < 2; ++round) {
    auto again = kestova::json::Parse(*prev);
    if (!again.ok()) {
      std::fprintf(stderr, "written JSON does not read back: %s\n", prev->c_str());
      std::abort();
    }
    auto next = Written(*again);
    if (round == 1 && next != prev) {
      std::fprintf(stderr, "JSON keeps changing:\n%s\n%s\n", prev->c_str(), next ? next->c_str() : "(error)");
      std::abort();
    }
    if (!next) {
      std::fprintf(stderr, "written JSON reads back as a value that cannot be written: %s\n", prev->c_str());
      std::abort();
    }
    prev = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = kestova::json::Parse(text); v.ok()) CheckRoundTrip(*v);
  if (auto v = kestova::json::ParseFirst(text); v.ok()) CheckRoundTrip(*v);
  return 0;
}
