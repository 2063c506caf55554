#include "lib/unicode_case.h"

#include <gtest/gtest.h>

namespace kestova::lib {
namespace {

TEST(UnicodeCase, MapsEveryCodePointOnItsOwn) {
  struct Case {
    std::string in, upper, lower;
  };
  const Case cases[] = {
      {"", "", ""},
      {"šťastný", "ŠŤASTNÝ", "šťastný"},
      {"ÚSTÍ nad Labem", "ÚSTÍ NAD LABEM", "ústí nad labem"},
      {"Łódź 1234", "ŁÓDŹ 1234", "łódź 1234"},
      // The simple mapping keeps ß as it is (the full one would give "SS"),
      // so the number of code points never changes.
      {"straße", "STRAßE", "straße"},
      {"ǅ", "Ǆ", "ǆ"},
      // An invalid byte reads as U+FFFD.
      {"a\xff", "A\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpperUnicode(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLowerUnicode(c.in), c.lower) << c.in;
  }
}

TEST(UnicodeCase, LetterCategories) {
  struct Case {
    char32_t r;
    bool upper, lower;
  };
  const Case cases[] = {
      {U'A', true, false}, {U'Š', true, false}, {U'ž', false, true}, {U'ß', false, true},
      {U'ǅ', false, false},  // title case (Lt) counts as neither
      {U'1', false, false}, {U'\'', false, false}, {U' ', false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUpperRune(c.r), c.upper) << static_cast<std::uint32_t>(c.r);
    EXPECT_EQ(IsLowerRune(c.r), c.lower) << static_cast<std::uint32_t>(c.r);
  }
  EXPECT_EQ(UpperRune(U'č'), U'Č');
  EXPECT_EQ(LowerRune(U'Ě'), U'ě');
}

TEST(UnicodeCase, TitleCasesTheFirstCharacterOfEachWord) {
  struct Case {
    std::string in, title;
  };
  const Case cases[] = {
      {"", ""},
      {"ANNA-MARIE NOVÁKOVÁ", "Anna-Marie Nováková"},
      {"JAN NOVÁK", "Jan Novák"},
      {"  ústí   NAD labem ", "  Ústí   Nad Labem "},
      // An apostrophe inside a word does not end it; digits start a word too.
      {"o'NEILL 1ST (JUNIOR)", "O'neill 1st (Junior)"},
      // The digraph takes its title-case form; ß keeps its simple mapping.
      {"ǆURO ßTRASSE", "ǅuro ßtrasse"},
      {"ЖАННА д'АРК", "Жанна Д'арк"},
      // An invalid byte reads as U+FFFD, a symbol that stands as a word of its own.
      {"ab\xff" "CD ef", "Ab\xEF\xBF\xBD" "Cd Ef"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToTitleUnicode(c.in), c.title) << c.in;
}

TEST(UnicodeCase, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"PC-ŽILINA", "pc-žilina", true}, {"desk", "DESK", true}, {"", "", true},
      {"desk", "desk1", false},          {"desk1", "desk", false}, {"ústí", "usti", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldUnicode(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kestova::lib
