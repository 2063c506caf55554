/*
 * Pins how a name turns into a CRL file name. One test feeds single characters to the filter, the
 * other whole names to the function that also merges and trims underscores and adds ".crl".
 */
#include "server/certificates/store/crl_name.h"

#include <gtest/gtest.h>

namespace kestova::server {
namespace {

TEST(CrlFileName, FilterMapsEachCharacter) {
  for (char32_t c : {U'a', U'z', U'A', U'Z', U'0', U'9', U'-', U'_'}) {
    EXPECT_EQ(crlFileNameChar(c), static_cast<char>(c));
  }
  for (char32_t c : {U' ', U'(', U')', U'.', U'/', U'\\', U':', U'\0', U'Č', U'ř', U'😀'}) {
    EXPECT_EQ(crlFileNameChar(c), '_') << static_cast<std::uint32_t>(c);
  }
}

TEST(CrlFileName, CollapsesAndTrimsUnderscores) {
  struct Case {
    std::string name, file;
  };
  // "Root CA (2024)" filters to "Root_CA__2024_"; the double underscore then shrinks to one and
  // the last is trimmed. The "\xff" literal is split because the "b" of "byte" would otherwise be
  // read as a further hex digit.
  const Case cases[] = {
      {"Root CA (2024)", "Root_CA_2024.crl"},
      {"Kořenová CA", "Ko_enov_CA.crl"},  // one "_" per letter, not per byte
      {"Čeština", "e_tina.crl"},
      {"a - b", "a_-_b.crl"},
      {"__Intermediate__CA__", "Intermediate_CA.crl"},
      {"../../etc/passwd", "etc_passwd.crl"},
      {"C:\\CA\\x", "C_CA_x.crl"},
      {"bad\xff" "byte", "bad_byte.crl"},
      {"", ".crl"},
  };
  for (const Case& c : cases) EXPECT_EQ(crlFileName(c.name), c.file) << c.name;
  EXPECT_EQ(sanitizeFileName("Root CA (2024)"), "Root_CA_2024");
}

}  // namespace
}  // namespace kestova::server
