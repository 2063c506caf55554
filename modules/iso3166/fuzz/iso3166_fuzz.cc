// The loose country-name matching over any bytes (as a document's or a
// reader's nationality text), with the code and language look-ups around
// it. A match is always a three-letter code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "iso3166/iso3166.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  static const iso3166::Converter converter = iso3166::NewConverter(nullptr);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string code = converter.CountryNameToCode(text);
  const bool shaped =
      code.empty() || (code.size() == 3 && code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  if (!shaped) {
    std::fprintf(stderr, "country name gave the code '%s'\n", code.c_str());
    std::abort();
  }
  (void)iso3166::NormalizeName(text);
  (void)iso3166::IsValidAlpha3(text);
  (void)iso3166::Alpha2ToAlpha3(text);
  (void)iso3166::Alpha3ToAlpha2(text);
  (void)iso3166::GetPreferredLanguage(text);
  const std::size_t half = text.size() / 2;
  (void)iso3166::LanguageToLocale(text.substr(0, half), text.substr(half));
  return 0;
}
