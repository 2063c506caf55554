#include "lib/diacritics.h"

#include <gtest/gtest.h>

#include <utility>

namespace kestova::lib {
namespace {

TEST(RemoveDiacritics, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain ascii 12", "plain ascii 12"},
      {"Čeřovská ulice", "Cerovska ulice"},
      {"ů Ú Ž", "u U Z"},
      {"Łódź", "Łodz"},        // ł has no decomposition
      {"Straße", "Straße"},    // nor has ß
      {"Kıbrıs", "Kıbrıs"},
      {"e\u0301", "e"},        // a combining mark on its own letter
      {"\u0301", ""},          // a mark with nothing before it
      {"\u0e01\u0e34", "\u0e01"},  // Thai vowel sign: Mn, dropped
      {"\u0915\u093e", "\u0915\u093e"},  // Devanagari vowel sign AA: Mc, kept
      {"\u20dd", "\u20dd"},    // enclosing mark (Me) kept
      {"\u01c4", "\u01c4"},    // DŽ as one letter: its decomposition is not canonical
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RemoveDiacritics(in), want) << in;
}

}  // namespace
}  // namespace kestova::lib
