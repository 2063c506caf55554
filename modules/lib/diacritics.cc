#include "lib/diacritics.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace kestova::lib {
namespace {

struct Normalizers {
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfc = nullptr;
};

// ICU makes its normalizers on first use; fetching them once under the
// static's guard orders that first use before every thread's.
const Normalizers& GetNormalizers() {
  static const Normalizers normalizers = [] {
    UErrorCode st = U_ZERO_ERROR;
    Normalizers n{icu::Normalizer2::getNFDInstance(st), nullptr};
    n.nfc = icu::Normalizer2::getNFCInstance(st);
    return U_FAILURE(st) ? Normalizers{} : n;
  }();
  return normalizers;
}

}  // namespace

std::string RemoveDiacritics(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(s);  // nothing to decompose
  const Normalizers& n = GetNormalizers();
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  if (n.nfd == nullptr || n.nfc == nullptr) {  // the data ships inside ICU itself
    text.toUTF8String(out);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString decomposed = n.nfd->normalize(text, status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  const icu::UnicodeString composed = n.nfc->normalize(kept, status);
  if (U_FAILURE(status)) {
    text.toUTF8String(out);
    return out;
  }
  composed.toUTF8String(out);
  return out;
}

}  // namespace kestova::lib
