/*
 * Gives names, streets and cities written all in one case their usual capitals. The three Format
 * functions each pass a rule to FormatPieces, which hands back empty or mixed-case text untouched
 * and otherwise splits at blanks, applies the rule to each non-empty piece and joins the result. A
 * rule looks the lowered piece up in word lists kept per country and leaves a listed word in lower
 * case unless it comes first. The lists are built once, on first use, and only read afterwards. A
 * country without a list simply has no such exceptions.
 */
#include "heuristic-parser/capitalisation.h"

#include <initializer_list>
#include <map>
#include <vector>

#include "lib/text.h"
#include "lib/unicode_case.h"

namespace kestova::heuristic {
namespace {

using WordList = std::vector<std::string>;
using CountryWords = std::map<std::string, WordList, std::less<>>;

// Adds `words` to every country of `countries`, after what they hold.
void Add(CountryWords& table, std::initializer_list<const char*> countries, const WordList& words) {
  // Indexing creates a missing country, and repeated calls append, which is how CHE gathers
  // German, French and Italian words. Duplicates do no harm, since Holds only asks whether a word
  // is present.
  for (const char* c : countries) {
    WordList& list = table[c];
    list.insert(list.end(), words.begin(), words.end());
  }
}

// Words must be entered in lower case, because they are compared with pieces already lowered; an
// entry with a capital would never match.
struct Tables {
  CountryWords streetPrepositions;
  CountryWords cityPrepositions;
  CountryWords cityTownWords;
  CountryWords nobilityParticles;
};

Tables BuildTables() {
  const WordList german = {"am", "an", "auf", "bei", "im", "in", "von", "zu", "zum", "zur", "unter", "über"};
  const WordList french = {"à", "au", "aux", "de", "du", "des", "en", "sous", "sur", "le", "la", "les"};
  const WordList italian = {"al",  "alla",  "del",   "della", "degli", "dei", "in",
                            "per", "sotto", "sopra", "su",    "di",    "da"};
  const WordList english = {"at", "by", "in", "on", "under", "over", "the"};

  Tables t;
  CountryWords& street = t.streetPrepositions;
  Add(street, {"CZE"}, {"nad", "pod", "u", "za", "před", "mezi", "ve", "na", "v", "k", "od", "do"});
  Add(street, {"SVK"}, {"nad", "pod", "u", "za", "pred", "medzi", "vo", "na", "v", "k", "od", "do"});
  Add(street, {"DEU", "AUT", "LIE", "CHE"}, german);
  Add(street, {"CHE"}, french);
  // Switzerland's Italian words without the "in" that the German ones hold.
  Add(street, {"CHE"}, {"al", "alla", "del", "della", "degli", "dei", "per", "sotto", "sopra", "su", "di", "da"});
  Add(street, {"NLD"}, {"aan", "bij", "in", "op", "onder", "over", "van", "te", "de", "den", "der", "het"});
  Add(street, {"BEL"}, {"aan", "bij", "in", "op", "onder", "over", "van", "te"});
  Add(street, {"BEL", "FRA", "MCO", "LUX"}, french);
  Add(street, {"ITA", "SMR", "VAT"}, italian);
  Add(street, {"ESP", "AND"}, {"al", "de", "del", "en", "bajo", "sobre", "la", "las", "los", "el"});
  Add(street, {"PRT"}, {"ao", "à", "da", "das", "de", "do", "dos", "em", "sob", "sobre"});
  Add(street, {"POL"}, {"nad", "pod", "u", "za", "przed", "między", "w", "na", "przy", "od", "do"});
  Add(street, {"HUN"}, {"a", "az", "alatt", "felett", "között", "mellett", "után", "előtt"});
  Add(street, {"ROU"}, {"pe", "la", "din", "sub", "peste", "între", "lângă", "înainte", "după"});
  Add(street, {"USA", "GBR", "IRL", "CAN", "AUS", "NZL"}, english);

  // FormatCity consults the street lists as well, so a word missing here can still stay lower:
  // "zu" for DEU comes from the street list.
  CountryWords& city = t.cityPrepositions;
  Add(city, {"CZE", "SVK"}, {"nad", "pod", "u"});
  Add(city, {"DEU", "AUT", "CHE"}, {"am", "an", "auf", "bei", "im", "in", "unter"});
  Add(city, {"FRA"}, {"sur", "sous"});
  Add(city, {"ITA"}, {"sul", "sulla"});
  Add(city, {"ESP", "PRT"}, {"de"});

  Add(t.cityTownWords, {"CZE"}, {"město"});
  Add(t.cityTownWords, {"SVK"}, {"mesto"});

  CountryWords& nobility = t.nobilityParticles;
  Add(nobility, {"DEU", "AUT", "CHE", "LIE"}, {"von", "vom", "zu", "zur", "zum"});
  Add(nobility, {"NLD"}, {"van", "de", "den", "der", "het", "t"});
  Add(nobility, {"FRA", "MCO", "LUX"}, {"de", "d", "du", "des", "le", "la"});
  Add(nobility, {"ITA", "SMR", "VAT"}, {"di", "da", "de", "del", "della", "degli", "dei"});
  Add(nobility, {"ESP", "AND"}, {"de", "del", "y"});
  Add(nobility, {"PRT"}, {"da", "das", "de", "do", "dos"});
  return t;
}

const Tables& tables() {
  // A function-local static is initialised once even when threads race to the first call, and it
  // lives until exit, so the rules may hold references into it.
  static const Tables t = BuildTables();
  return t;
}

bool Holds(const CountryWords& table, std::string_view country, std::string_view word) {
  // The map's transparent comparison lets find take the string_view without building a string. The
  // match is exact, so "cze" does not find "CZE".
  auto it = table.find(country);
  if (it == table.end()) return false;
  for (const std::string& w : it->second)
    if (w == word) return true;
  return false;
}

// The first character in upper case, every further one in lower case.
std::string Capitalise(std::string_view word) {
  if (word.empty()) return {};
  int size = 0;
  char32_t first = lib::DecodeRune(word, 0, size);
  std::string out;
  out.reserve(word.size());
  lib::AppendRune(out, lib::UpperRune(first));
  // size is the byte length of the first character, so the rest starts on a character boundary:
  // "ŽIŽKOV" skips the two bytes of "Ž" and becomes "Žižkov".
  out += lib::ToLowerUnicode(word.substr(static_cast<std::size_t>(size)));
  return out;
}

// Formats every non-empty blank-separated piece with `word(lowered piece,
// piece, position)`; empty pieces (two blanks in a row) stay empty, so the
// spacing survives.
template <class WordRule>
std::string FormatPieces(std::string_view text, WordRule word) {
  // The check covers the whole text, so one mixed-case word keeps all the others as they are too.
  if (text.empty() || isAlreadyFormatted(text)) return std::string(text);
  std::vector<std::string> pieces = lib::Split(text, " ");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    std::string lower = lib::ToLowerUnicode(pieces[i]);
    pieces[i] = word(std::move(lower), pieces[i], i);
  }
  return lib::Join(pieces, " ");
}

// The prefixes that give a name an inner capital, in the order tried.
constexpr std::string_view kNamePrefixes[][2] = {{"o'", "O'"}, {"mc", "Mc"}, {"mac", "Mac"}};

}  // namespace

// True once both an upper-case and a lower-case letter have been seen: "Praha" stops at "r", while
// "PRAHA 1" returns false because blanks and digits count as neither.
bool isAlreadyFormatted(std::string_view text) {
  bool upper = false, lower = false;
  for (std::size_t i = 0; i < text.size();) {
    int size = 0;
    char32_t r = lib::DecodeRune(text, i, size);
    i += static_cast<std::size_t>(size);
    upper = upper || lib::IsUpperRune(r);
    lower = lower || lib::IsLowerRune(r);
    if (upper && lower) return true;
  }
  return false;
}

std::string FormatName(std::string_view text, std::string_view country) {
  const CountryWords& particles = tables().nobilityParticles;
  return FormatPieces(text, [&](std::string lower, const std::string& piece, std::size_t pos) {
    // Prefixes are tried before the particles and at every position: "MCDONALD" becomes
    // "McDonald". The strict size comparison guarantees a letter or more after the prefix, so a
    // bare "mc" falls through to the rules below.
    for (const auto& [prefix, written] : kNamePrefixes) {
      if (lower.size() > prefix.size() && lib::StartsWith(lower, prefix))
        return std::string(written) + Capitalise(std::string_view(lower).substr(prefix.size()));
    }
    // For NLD, "JAN VAN DER BERG" becomes "Jan van der Berg", but a leading "VAN" becomes "Van".
    if (pos > 0 && Holds(particles, country, lower)) return lower;
    return Capitalise(piece);
  });
}

std::string FormatStreet(std::string_view text, std::string_view country) {
  const Tables& t = tables();
  return FormatPieces(text, [&](std::string lower, const std::string& piece, std::size_t pos) {
    // Without the position check a street that begins with a preposition would lose its capital:
    // for CZE, "NAD VODOU" must give "Nad Vodou".
    if (pos > 0 && Holds(t.streetPrepositions, country, lower)) return lower;
    return Capitalise(piece);
  });
}

std::string FormatCity(std::string_view text, std::string_view country) {
  const Tables& t = tables();
  return FormatPieces(text, [&](std::string lower, const std::string& piece, std::size_t pos) {
    // A match in any of the three lists is enough: for CZE, "NOVÉ MĚSTO" becomes "Nové město"
    // through the town words, which FormatStreet does not consult.
    if (pos > 0 && (Holds(t.cityPrepositions, country, lower) || Holds(t.streetPrepositions, country, lower) ||
                    Holds(t.cityTownWords, country, lower)))
      return lower;
    return Capitalise(piece);
  });
}

}  // namespace kestova::heuristic
