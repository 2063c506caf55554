// Latin forms of listed names: the tables, the Latin-only and decomposition
// paths, the Chinese readings and the choice of a Latin sibling alias.
#include "server/checks/sanctions/transliterate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestova::server::sanctions {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// The rows go through the whole path. "Müller 2" loses its umlaut while "Müller" keeps it, because
// the digit takes the text off the unchanged path. "Иванов Ivan" gives "Ivan" because
// decomposition leaves some ASCII, so the tables are not reached.
TEST(TransliterateToLatinTest, Names) {
  const Case cases[] = {
      {"cyrillic capitals", "ЩЕРБАКОВ", "SHCHERBAKOV"},
      {"cyrillic words", "Иван Петров", "Ivan Petrov"},
      {"yo is e", "Пётр", "Petr"},
      {"ukrainian letters dropped", "Київ", "Kiv"},
      {"ukrainian ie and ghe dropped", "єґ Ірина", "rina"},
      {"hard and soft signs vanish", "Объять", "Obiat"},
      {"arabic", "محمد", "MHMD"},
      {"arabic hamza and taa marbuta dropped", "أحمدة", "HMD"},
      {"hangul syllables joined", "이서", "LEESEO"},
      {"hangul outside the table dropped", "박민", "PARK"},
      {"latin part wins over cyrillic", "Иванов Ivan", "Ivan"},
      {"digit sends latin through decomposition", "Müller 2", "Muller 2"},
      {"latin unchanged", "Müller", "Müller"},
      {"latin with punctuation unchanged", "José-María O'Neil", "José-María O'Neil"},
      {"latin keeps its spaces", "Anna  \tMaria", "Anna  \tMaria"},
      {"decomposed path collapses spaces", "Anna  \t2 ", "Anna 2"},
      {"ascii symbols fall away", "A+B=C 1", "ABC 1"},
      {"chinese readings", "北京", "Bei Jing"},
      {"three chinese characters", "王小明", "Wang Xiao Ming"},
      {"empty", "", ""},
      {"only spaces stay as they are", "   ", "   "},
      {"greek has no table", "Αθήνα", ""},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row, and the streamed name
  // tells which it was.
  for (const Case& c : cases) EXPECT_EQ(TransliterateToLatin(c.in), c.want) << c.name;
}

// basicTransliterate is called directly here: through TransliterateToLatin, "Ёж 12 x" would keep
// its ASCII part and never show what the table makes of the Cyrillic letters.
TEST(TransliterateToLatinTest, BasicTablesAndChinese) {
  const Case cases[] = {
      {"mixed scripts by table", "Иван محمد 이", "Ivan MHMD LEE"},
      {"latin letters and digits copied", "Ёж 12 x", "Ezh 12 x"},
      {"chinese first with other characters as syllables", "北京 ab", "Bei Jing A B"},
      {"symbols dropped", "Ж€", "ZH"},
  };
  for (const Case& c : cases) EXPECT_EQ(basicTransliterate(c.in), c.want) << c.name;
  // White-space syllables are left out, so blank text gives "", whereas TransliterateToLatin hands
  // three spaces back as they are.
  EXPECT_EQ(transliterateChinese("  "), "");
  EXPECT_EQ(transliterateChinese("绿"), "Lü");  // tone marks go, the diaeresis stays
}

TEST(TransliterateToLatinTest, CharacterClasses) {
  EXPECT_TRUE(isLatinChar(U'A'));
  EXPECT_TRUE(isLatinChar(U'×'));
  // U+024F is the last code point of the Latin range and U+0250 the first past it, so this pair
  // pins the upper bound.
  EXPECT_TRUE(isLatinChar(0x24F));
  EXPECT_FALSE(isLatinChar(0x250));
  EXPECT_FALSE(isLatinChar(U'1'));
  EXPECT_TRUE(containsChinese("ab 北"));
  // Four UTF-8 bytes make one code point above U+FFFF, so this fails if decoding stops at 16 bits.
  EXPECT_TRUE(containsChinese("\xF0\xA0\x80\x80"));  // U+20000
  EXPECT_FALSE(containsChinese("이서"));
}

// Builds aliases from pairs of whole name and language; other fields keep their defaults, so the
// tests depend on these two alone.
std::vector<XMLNameAlias> Aliases(std::initializer_list<std::pair<const char*, const char*>> names) {
  std::vector<XMLNameAlias> out;
  for (const auto& [whole, lang] : names) {
    XMLNameAlias a;
    a.WholeName = whole;
    a.RegulationLanguage = lang;
    out.push_back(a);
  }
  return out;
}

TEST(FindLatinNameInAliasesTest, PrefersEnglishThenFirstLatin) {
  // The upper-case "EN" shows that the language is compared without regard to case, and its place
  // after the Romanian alias that language beats order.
  const auto three = Aliases({{"Иван Петров", "ru"}, {"Ivan PETROV", "ro"}, {"Ivan Petrov", "EN"}});
  EXPECT_EQ(FindLatinNameInAliases(three, 0), "Ivan Petrov");
  EXPECT_EQ(FindLatinNameInAliases(three, 1), "Ivan PETROV");  // Latin already
  const auto two = Aliases({{"Иван Петров", "ru"}, {"Ivan PETROV", "ro"}});
  EXPECT_EQ(FindLatinNameInAliases(two, 0), "Ivan PETROV");
  const auto one = Aliases({{"Иван Петров", "ru"}});
  EXPECT_EQ(FindLatinNameInAliases(one, 0), "");
  // A lone alias gives "" even when it is Latin itself.
  EXPECT_EQ(FindLatinNameInAliases(Aliases({{"Ivan", "en"}}), 0), "");
  // A digit makes a candidate but not the alias's own name Latin.
  const auto digits = Aliases({{"Petrov 2", "ru"}, {"Иван", "ru"}, {"", "en"}, {"Petrov 3", "lat"}});
  // The empty English alias is passed over although its language is preferred, which leaves the
  // "lat" one.
  EXPECT_EQ(FindLatinNameInAliases(digits, 0), "Petrov 3");
  // An alias with an empty name gets "" even beside a Latin English sibling.
  EXPECT_EQ(FindLatinNameInAliases(Aliases({{"", "ru"}, {"Ivan", "en"}}), 0), "");
  // The language tag alone is not enough: "Пётр" marked "en" is still not Latin.
  EXPECT_EQ(FindLatinNameInAliases(Aliases({{"Иван", "ru"}, {"Пётр", "en"}}), 0), "");
}

}  // namespace
}  // namespace kestova::server::sanctions
