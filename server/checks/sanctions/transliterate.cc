/*
 * Turns names in other scripts into Latin text, and picks a Latin spelling of a name from its
 * aliases. TransliterateToLatin returns Latin input as it is, otherwise keeps the ASCII left after
 * decomposition, and falls back on basicTransliterate when that leaves nothing but spaces.
 * basicTransliterate sends text with a Chinese character through ICU and maps other text letter by
 * letter with the tables. Characters without a mapping are dropped, not reported, so a result can
 * be empty. The state kept between calls is one ICU transliterator per thread.
 */
#include "server/checks/sanctions/transliterate.h"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <utility>

#include "lib/text.h"
#include "lib/unicode_case.h"

namespace kestova::server::sanctions {

namespace {

struct Entry {
  char32_t r;
  std::string_view text;
};

// Capitals U+0410..U+042F in code point order; the small letters
// U+0430..U+044F give the same texts in small letters.
constexpr std::array<std::string_view, 32> kCyrillicCapitals = {
    "A", "B", "V", "G",  "D",  "E",    "ZH", "Z", "I", "I",  "K",  "L",  "M",  "N", "O", "P",
    "R", "S", "T", "U",  "F",  "KH",   "TS", "CH", "SH", "SHCH", "",  "Y", "",  "E", "IU", "IA"};
// Must stay index for index in step with the capitals. The empty texts at 26 and 28 are the hard
// and soft signs, which vanish from the result.
constexpr std::array<std::string_view, 32> kCyrillicSmall = {
    "a", "b", "v", "g",  "d",  "e",    "zh", "z", "i", "i",  "k",  "l",  "m",  "n", "o", "p",
    "r", "s", "t", "u",  "f",  "kh",   "ts", "ch", "sh", "shch", "",  "y", "",  "e", "iu", "ia"};

// Letters only, so short vowels are not supplied: the letters U+0645, U+062D, U+0645, U+062F give
// "MHMD".
constexpr Entry kArabic[] = {
    {0x0627, "A"}, {0x0628, "B"}, {0x062A, "T"}, {0x062B, "TH"}, {0x062C, "J"}, {0x062D, "H"}, {0x062E, "KH"},
    {0x062F, "D"}, {0x0630, "DH"}, {0x0631, "R"}, {0x0632, "Z"}, {0x0633, "S"}, {0x0634, "SH"}, {0x0635, "S"},
    {0x0636, "D"}, {0x0637, "T"}, {0x0638, "Z"}, {0x0639, ""},  {0x063A, "GH"}, {0x0641, "F"}, {0x0642, "Q"},
    {0x0643, "K"}, {0x0644, "L"}, {0x0645, "M"}, {0x0646, "N"}, {0x0647, "H"}, {0x0648, "W"}, {0x064A, "Y"},
};

// Whole precomposed syllables, many spelled as surnames usually are, such as "LEE" for U+C774. A
// syllable not listed here is dropped by basicTransliterate, and decomposed jamo do not match.
constexpr Entry kHangul[] = {
    {0xAC00, "GA"},   {0xB098, "NA"},   {0xB2E4, "DA"},  {0xB77C, "RA"},  {0xB9C8, "MA"},   {0xBC14, "BA"},
    {0xC0AC, "SA"},   {0xC544, "A"},    {0xC790, "JA"},  {0xCC28, "CHA"}, {0xCE74, "KA"},   {0xD0C0, "TA"},
    {0xD30C, "PA"},   {0xD558, "HA"},   {0xAE40, "KIM"}, {0xC774, "LEE"}, {0xBC15, "PARK"}, {0xC815, "JUNG"},
    {0xCD5C, "CHOI"}, {0xC870, "CHO"},  {0xAC15, "KANG"}, {0xC724, "YOON"}, {0xC7A5, "JANG"}, {0xC784, "LIM"},
    {0xC624, "OH"},   {0xD55C, "HAN"},  {0xC11C, "SEO"}, {0xC2E0, "SHIN"}, {0xAD8C, "KWON"}, {0xD669, "HWANG"},
    {0xC548, "AHN"},  {0xC1A1, "SONG"}, {0xD64D, "HONG"}, {0xB958, "RYU"}, {0xACE0, "KO"},   {0xBB38, "MOON"},
    {0xC591, "YANG"}, {0xC190, "SON"},  {0xBC30, "BAE"}, {0xBC31, "BAEK"}, {0xD5C8, "HEO"},  {0xB0A8, "NAM"},
    {0xC2EC, "SIM"},  {0xB178, "NOH"},  {0xC131, "SUNG"}, {0xC6A9, "YONG"}, {0xD638, "HO"},  {0xBB34, "MU"},
    {0xACBD, "KYUNG"},
};

// The table text of a Cyrillic letter, or null.
const std::string_view* Cyrillic(char32_t r) {
  // Static because the function returns their addresses. These two letters lie outside the
  // contiguous ranges, so they can't be reached by index.
  static constexpr std::string_view kCapitalYo = "E", kSmallYo = "e";
  if (r >= 0x0410 && r <= 0x042F) return &kCyrillicCapitals[r - 0x0410];
  if (r >= 0x0430 && r <= 0x044F) return &kCyrillicSmall[r - 0x0430];
  if (r == 0x0401) return &kCapitalYo;
  if (r == 0x0451) return &kSmallYo;
  return nullptr;
}

// Linear search, so the tables need no order. Null means no entry, while a pointer to an empty
// text means a known letter that is written as nothing.
template <std::size_t N>
const std::string_view* Find(const Entry (&table)[N], char32_t r) {
  for (const Entry& e : table) {
    if (e.r == r) return &e.text;
  }
  return nullptr;
}

bool IsSpace(char32_t r) { return lib::IsSpaceRune(r); }
// Covers the Unicode punctuation categories, so "-" and "." pass but symbols such as "+" and "$"
// do not, unlike with C's ispunct.
bool IsPunct(char32_t r) { return u_ispunct(static_cast<UChar32>(r)) != 0; }
bool IsDigit(char32_t r) { return r < 0x100 ? (r >= '0' && r <= '9') : u_isdigit(static_cast<UChar32>(r)) != 0; }
bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)) != 0; }

// Calls fn(rune) for every code point; an invalid byte is U+FFFD.
template <class F>
void EachRune(std::string_view s, F&& fn) {
  for (std::size_t i = 0; i < s.size();) {
    int size = 1;
    char32_t r = lib::DecodeRune(s, i, size);
    fn(r);
    // Steps at least one byte even if the decoder reports no size, or the loop would never end.
    i += size > 0 ? static_cast<std::size_t>(size) : 1;
  }
}

// Every code point passes `pred`.
template <class P>
bool All(std::string_view s, P&& pred) {
  // An empty string passes, so callers that need text must check for it themselves.
  bool all = true;
  EachRune(s, [&](char32_t r) { all = all && pred(r); });
  return all;
}

// The pieces between runs of white space, joined by one space.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    int size = 1;
    char32_t r = lib::DecodeRune(s, i, size);
    std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (IsSpace(r)) {
      // A space is only noted here and written before the next visible character. Leading space is
      // therefore never noted and trailing space never written: " a  b " gives "a b".
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// ICU's Han-Latin rules; one instance per thread, made on first use, since
// a transliterator may not be shared between threads. Null when ICU lacks
// the rules.
icu::Transliterator* HanLatin() {
  // The lambda runs once per thread and its result stays, so a failed creation is not tried again
  // on that thread. The thread keeps ownership; callers must not delete the pointer.
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance("Han-Latin", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return t.get();
}

// The pinyin reading of one Chinese character without its tone marks, or ""
// when ICU has none.
std::string Reading(char32_t r) {
  icu::Transliterator* t = HanLatin();
  if (t == nullptr) return {};
  icu::UnicodeString text(static_cast<UChar32>(r));
  t->transliterate(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return {};
  // Decomposing splits each tone mark from its vowel so that it can be skipped, and composing
  // afterwards joins what is left: "běi" becomes "bei", and "nǚ" becomes "nü".
  icu::UnicodeString decomposed = nfd->normalize(text, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString toneless;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // The four tone marks; the diaeresis of ü stays.
    if (c == 0x0300 || c == 0x0301 || c == 0x0304 || c == 0x030C) continue;
    toneless.append(c);
  }
  icu::UnicodeString composed = nfc->normalize(toneless, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  composed.toUTF8String(out);
  // A character without a reading comes back as itself.
  if (containsChinese(out)) return {};
  return out;
}

}  // namespace

// The upper range also holds × (U+00D7) and ÷ (U+00F7), which are not letters; basicTransliterate
// therefore asks IsLetter as well.
bool isLatinChar(char32_t r) { return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= 0xC0 && r <= 0x24F); }

bool isChineseChar(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x20000 && r <= 0x2A6DF);
}

bool containsChinese(std::string_view s) { return !All(s, [](char32_t r) { return !isChineseChar(r); }); }

// Each character is read on its own and becomes a separate capitalised word: "王伟" gives "Wang
// Wei". Characters of other scripts are split up in the same way, and spaces or characters without
// a reading add nothing.
std::string transliterateChinese(std::string_view s) {
  std::string out;
  EachRune(s, [&](char32_t r) {
    std::string syllable;
    if (isChineseChar(r)) {
      syllable = Reading(r);
    } else {
      lib::AppendRune(syllable, r);
    }
    std::string_view trimmed = lib::TrimSpace(syllable);
    if (trimmed.empty()) return;
    int size = 1;
    char32_t first = lib::DecodeRune(trimmed, 0, size);
    std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (!out.empty()) out += ' ';
    lib::AppendRune(out, lib::UpperRune(first));
    out += lib::ToLowerUnicode(trimmed.substr(n));
  });
  return out;
}

std::string basicTransliterate(std::string_view s) {
  if (containsChinese(s)) {
    std::string pinyin = transliterateChinese(s);
    // Empty when no character gave any text, for example when ICU lacks the rules; the tables then
    // get their turn.
    if (!pinyin.empty()) return pinyin;
  }
  std::string out;
  // Case follows each letter's own table, so "Щербаков" gives "SHCHerbakov".
  EachRune(s, [&](char32_t r) {
    if (const std::string_view* t = Cyrillic(r)) {
      out += *t;
    } else if (const std::string_view* t = Find(kArabic, r)) {
      out += *t;
    } else if (const std::string_view* t = Find(kHangul, r)) {
      out += *t;
    } else if ((isLatinChar(r) && IsLetter(r)) || IsSpace(r) || IsPunct(r) || IsDigit(r)) {
      lib::AppendRune(out, r);
    }
  });
  return CollapseSpaces(out);
}

std::string TransliterateToLatin(std::string_view s) {
  if (s.empty()) return {};
  // Digits are not in this test, so "Müller" comes back unchanged, while "Müller 2" goes on and
  // becomes "Muller 2".
  if (All(s, [](char32_t r) { return IsSpace(r) || IsPunct(r) || isLatinChar(r); })) return std::string(s);

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), status);
  if (U_FAILURE(status)) return std::string(s);

  std::string kept;
  bool only_space = true;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // An accent is a separate code point by now, so é leaves its e behind. Letters that have no
    // decomposition, such as ø, are lost whole.
    if (c >= 0x80) continue;
    const char32_t r = static_cast<char32_t>(c);
    const bool space = IsSpace(r);
    if (IsLetter(r) || space || IsPunct(r) || IsDigit(r)) {
      kept += static_cast<char>(c);
      only_space = only_space && space;
    }
  }
  // Still true if nothing was kept, as with "Иван", which then becomes "Ivan". The original text
  // is passed on because decomposition has split Hangul syllables into jamo, which the table does
  // not hold.
  if (only_space) kept = basicTransliterate(s);
  return CollapseSpaces(kept);
}

// Returns the alias's own name if it is already Latin, else a Latin name from another alias, else
// "". A list with fewer than two aliases or an index out of range also gives "".
std::string FindLatinNameInAliases(const std::vector<XMLNameAlias>& aliases, std::size_t index) {
  if (aliases.size() < 2 || index >= aliases.size()) return {};
  const std::string& own = aliases[index].WholeName;
  if (All(own, [](char32_t r) { return IsSpace(r) || IsPunct(r) || isLatinChar(r); })) return own;
  const XMLNameAlias* first = nullptr;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (i == index) continue;
    const XMLNameAlias& a = aliases[i];
    // An empty name would pass the Latin test below and could be returned as the match.
    if (a.WholeName.empty()) continue;
    if (!All(a.WholeName, [](char32_t r) { return IsSpace(r) || IsPunct(r) || IsDigit(r) || isLatinChar(r); })) {
      continue;
    }
    const std::string lang = lib::ToLowerUnicode(a.RegulationLanguage);
    // A match in one of these languages wins at once, wherever it stands; otherwise the earliest
    // Latin name in the list is used. For the Russian alias of a generated person 10 this gives
    // "Person10 Surname10".
    if (lang == "en" || lang == "eng" || lang == "lat") return a.WholeName;
    if (first == nullptr) first = &a;
  }
  return first != nullptr ? first->WholeName : std::string();
}

}  // namespace kestova::server::sanctions
