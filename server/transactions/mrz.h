// The machine-readable zone of passports and identity cards (ICAO Doc 9303
// layouts TD3, TD2 and TD1) read into a `Document`. Each layout is a table
// of fields (mrzLayouts) that one routine reads. Check digits are not
// verified; the parser copies what the fields hold.
//
//   server::MRZParseOptions opts;
//   opts.current_year = clock.Now().civil().year;
//   opts.group = &group;                       // optional: its name-formatting switch
//   opts.format_name = formatName;             // optional: (name, nationality) -> name
//   lib::Status st = server::parseMRZ(doc, {line1, line2}, opts);
//   // "insufficient MRZ lines: 1", "unsupported MRZ format"
//
// Dates come out as YYYY-MM-DD; a birth year never lies after the current
// year, an expiry year stays in the current century unless the current year
// is late in it (see parseMRZDate).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/error.h"

namespace kestova::server {

struct tConfigGroup;

// Capitalises a name for the holder's country (alpha-3 code as printed).
using NameFormatter = std::function<std::string(std::string_view name, std::string_view country)>;

struct MRZParseOptions {
  // The calendar year the two-digit years are read against.
  int current_year = 2000;
  // With a group whose MRZ settings ask for heuristic name formatting, the
  // surname and given names go through `format_name`.
  const tConfigGroup* group = nullptr;
  NameFormatter format_name;  // empty: names stay as read
};

// Removes surrounding blanks, tabs, CR and LF from each line, chooses the
// layout by the line count and lengths and fills the document.
lib::Status parseMRZ(document::Document& doc, const std::vector<std::string>& lines,
                     const MRZParseOptions& opts);

// How a field's characters become the document member's value.
enum class MRZRead : std::uint8_t {
  kPassportCode,    // "PASSPORT" when the code starts with P; other codes keep the type
  kCardCode,        // "ID" for the identity-card codes I, ID and AC; other codes keep the type
  kCode,            // the characters without fillers, written even when none are left
  kSurname,         // before the first "<<", fillers as blanks; nothing without "<<"
  kGivenNames,      // between the first and the next "<<", fillers as blanks; nothing without "<<"
  kDateOfBirth,     // YYMMDD as a birth date (parseMRZDate)
  kDateOfExpiry,    // YYMMDD as another date
  kSex,             // "M" or "F"; any other character writes nothing
  kOptional,        // the characters without fillers, written only when some are left
  kNationalNumber,  // the characters without fillers, written only when more than eight digits
};

// One field of a layout. `check` is the offset of the field's check digit
// on the same line, -1 for a field without one; the parser copies fields
// as they stand and does not verify it.
struct MRZField {
  std::string_view member;  // the document member it fills: "PersonalData.Surname"
  int line, offset, length, check;
  MRZRead read;
};

// A layout: its line count and width and its fields, filled in order.
// With `long_first_line`, a first line longer than the width is cut to it
// (some readers deliver the first line of a card with trailing noise).
struct MRZLayout {
  std::string_view name;
  std::size_t lines, width;
  bool long_first_line;
  std::span<const MRZField> fields;
};

// TD3 (2 x 44, passports), TD2 (2 x 36) and TD1 (3 x 30), in the order
// parseMRZ tries them.
std::span<const MRZLayout> mrzLayouts();

// A YYMMDD field as YYYY-MM-DD, or "" when it is not six characters long.
// Characters other than digits count as 0. Month and day are copied as they
// stand. Birth dates: a year above the current year's last two digits
// belongs to the previous century. Other dates: the current century, moved
// back only for a year below (last two digits - 5) that is also above 50.
std::string parseMRZDate(std::string_view yymmdd, bool isBirthDate, int currentYear);

}  // namespace kestova::server
