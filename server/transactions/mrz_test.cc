/*
 * Checks how parseMRZ turns the lines of the three layouts, TD3, TD2 and TD1, into document
 * fields, and how parseMRZDate picks a century. Most tests start from specimen lines, change one
 * part and compare the document afterwards; Opts supplies a fixed year so that two-digit dates
 * give the same result on any day. A separate test compares the offset tables from mrzLayouts with
 * the check digits printed in the specimens, independently of the parser. The last one feeds
 * random bytes of valid widths to show that odd content yields a result or an error.
 */
#include "server/transactions/mrz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string_view>
#include <string>
#include <vector>

#include "server/core/platform/config/group.h"
#include "server/transactions/document_member.h"

namespace kestova::server {
namespace {

// ICAO Doc 9303 specimens.
const std::string kTD3Line1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
// By offset: number 0-8 with check digit 9, nationality 10-12, birth date 13-18 with 19, sex 20,
// expiry 21-26 with 27, personal number 28-41 with 42.
const std::string kTD3Line2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
// The number stands at 5-13 with its check digit at 14; the 15 characters from offset 15 are the
// optional data that PersonalNumberRules varies.
const std::string kTD1Line1 = "I<UTOD231458907<<<<<<<<<<<<<<<";
// Here the sex comes at offset 7, the expiry date at 8 and the nationality only at 15, unlike in
// the two-line layouts.
const std::string kTD1Line2 = "7408122F1204159UTO<<<<<<<<<<<6";
const std::string kTD1Line3 = "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
const std::string kTD2Line1 = "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<";
// Matches the passport's second line up to offset 27, but leaves only seven characters, 28-34, for
// optional data.
const std::string kTD2Line2 = "D231458907UTO7408122F1204159<<<<<<<6";

// Makes birth year 74 mean 1974 and expiry year 12 mean 2012 in the specimens.
constexpr int kYear = 2026;

// What a parse is expected to leave in the fields the parser owns.
struct Fields {
  // All members are strings and are filled by position, both in Read and in the layout cases, so a
  // changed order would still compile and mix up the values.
  std::string documentType, issuingCountry, surname, givenNames, documentNumber, nationality, dateOfBirth, sex,
      dateOfExpiry, personalNumber;
};

Fields Read(const document::Document& d) {
  return {d.DocumentDetails.DocumentType, d.DocumentDetails.IssuingCountry, d.PersonalData.Surname,
          d.PersonalData.GivenNames, d.DocumentDetails.DocumentNumber, d.PersonalData.Nationality,
          d.PersonalData.DateOfBirth, d.PersonalData.Sex, d.DocumentDetails.DateOfExpiry,
          d.PersonalData.PersonalNumber};
}

// Compares field by field so that a failure names the member that differs.
void ExpectFields(const Fields& want, const Fields& got) {
  EXPECT_EQ(got.documentType, want.documentType);
  EXPECT_EQ(got.issuingCountry, want.issuingCountry);
  EXPECT_EQ(got.surname, want.surname);
  EXPECT_EQ(got.givenNames, want.givenNames);
  EXPECT_EQ(got.documentNumber, want.documentNumber);
  EXPECT_EQ(got.nationality, want.nationality);
  EXPECT_EQ(got.dateOfBirth, want.dateOfBirth);
  EXPECT_EQ(got.sex, want.sex);
  EXPECT_EQ(got.dateOfExpiry, want.dateOfExpiry);
  EXPECT_EQ(got.personalNumber, want.personalNumber);
}

// Leaves the group and the name formatter unset, so names come out exactly as the parser reads
// them.
MRZParseOptions Opts(int year = kYear) {
  MRZParseOptions o;
  o.current_year = year;
  return o;
}

struct LayoutCase {
  const char* name;
  std::vector<std::string> lines;
  // The type the document has before parsing. When it differs from the expected type, the parser
  // must have set it; when they agree, the code may simply have kept it.
  std::string createdType;
  Fields want;
};

class ParseLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ParseLayoutTest, FillsFieldsByOffsetTable) {
  const LayoutCase& c = GetParam();
  document::Document doc = document::NewDocument(c.createdType, "");
  ASSERT_TRUE(parseMRZ(doc, c.lines, Opts()).ok());
  ExpectFields(c.want, Read(doc));
}

// The last argument names each test after its case, so the names must be unique and made of
// letters and digits. Cases created as "X" show that the parser itself writes "ID", which a
// document created as "ID" would hide.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ParseLayoutTest,
    ::testing::Values(
        LayoutCase{"TD3Specimen",
                   {kTD3Line1, kTD3Line2},
                   "ID",
                   {"PASSPORT", "UTO", "ERIKSSON", "ANNA MARIA", "L898902C3", "UTO", "1974-08-12", "F",
                    "2012-04-15", "ZE184226B"}},
        LayoutCase{"TD1Specimen",
                   {kTD1Line1, kTD1Line2, kTD1Line3},
                   "ID",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F", "2012-04-15",
                    ""}},
        LayoutCase{"TD2Specimen",
                   {kTD2Line1, kTD2Line2},
                   "ID",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F", "2012-04-15",
                    ""}},
        // A visa code keeps the type the transaction was created with.
        LayoutCase{"TD3VisaKeepsType",
                   {"V<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<", kTD3Line2},
                   "ID",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "L898902C3", "UTO", "1974-08-12", "F", "2012-04-15",
                    "ZE184226B"}},
        // ID and AC codes mark an identity card; other codes keep the type.
        LayoutCase{"TD1CodeIDSetsID",
                   {"IDD<<T220001293<<<<<<<<<<<<<<<", "6408125M2010315D<<<<<<<<<<<<<4",
                    "MUSTERMANN<<ERIKA<<<<<<<<<<<<<"},
                   "X",
                   {"ID", "D", "MUSTERMANN", "ERIKA", "T22000129", "D", "1964-08-12", "M", "2020-10-31", ""}},
        // The one-letter code I is printed with a filler.
        LayoutCase{"TD1CodeIWithFillerSetsID",
                   {kTD1Line1, kTD1Line2, kTD1Line3},
                   "X",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F", "2012-04-15",
                    ""}},
        LayoutCase{"TD2CodeIWithFillerSetsID",
                   {kTD2Line1, kTD2Line2},
                   "X",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F", "2012-04-15",
                    ""}},
        LayoutCase{"TD2CodeACSetsID",
                   {"ACUTONOVAK<<JAN<PETR<<<<<<<<<<<<<<<<", "AB1234567<UTO8001014M2501017<<<<<<<0"},
                   "X",
                   {"ID", "UTO", "NOVAK", "JAN PETR", "AB1234567", "UTO", "1980-01-01", "M", "2025-01-01", ""}},
        LayoutCase{"TD1OtherCodeKeepsType",
                   {"CRUTOD231458907<<<<<<<<<<<<<<<", kTD1Line2, kTD1Line3},
                   "RESIDENCE",
                   {"RESIDENCE", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F",
                    "2012-04-15", ""}},
        // Surrounding blanks, tabs and carriage returns are removed first.
        LayoutCase{"TD3WithWhiteSpace",
                   {"  " + kTD3Line1 + "\r", "\t" + kTD3Line2 + " \r\n"},
                   "ID",
                   {"PASSPORT", "UTO", "ERIKSSON", "ANNA MARIA", "L898902C3", "UTO", "1974-08-12", "F",
                    "2012-04-15", "ZE184226B"}},
        // A card's first line that arrived too long is cut to 30.
        LayoutCase{"TD1LongFirstLineIsCut",
                   {kTD1Line1 + "123456789", kTD1Line2, kTD1Line3},
                   "ID",
                   {"ID", "UTO", "ERIKSSON", "ANNA MARIA", "D23145890", "UTO", "1974-08-12", "F", "2012-04-15",
                    ""}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Fewer than two lines is reported with the count; from two lines on, any set of widths that fits
// no layout gets the general error. Only a card's first line may be too long: a second line of 31
// characters is refused.
TEST(ParseMRZTest, MalformedInputFailsWithTheLayoutErrors) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  } cases[] = {
      {{}, "insufficient MRZ lines: 0"},
      {{""}, "insufficient MRZ lines: 1"},
      {{kTD3Line1}, "insufficient MRZ lines: 1"},
      {{kTD3Line1, kTD2Line2}, "unsupported MRZ format"},           // 44 + 36
      {{kTD3Line1.substr(0, 43), kTD3Line2}, "unsupported MRZ format"},
      {{kTD3Line1, kTD3Line2, ""}, "unsupported MRZ format"},       // trailing line feed
      {{kTD1Line1, kTD1Line2, kTD1Line3, kTD1Line3}, "unsupported MRZ format"},
      {{kTD1Line1.substr(0, 29), kTD1Line2, kTD1Line3}, "unsupported MRZ format"},
      {{kTD1Line1, kTD1Line2 + "<", kTD1Line3}, "unsupported MRZ format"},
      {{"", ""}, "unsupported MRZ format"},
  };
  for (const Case& c : cases) {
    document::Document doc = document::NewDocument("ID", "");
    lib::Status st = parseMRZ(doc, c.lines, Opts());
    ASSERT_FALSE(st.ok()) << ::testing::PrintToString(c.lines);
    EXPECT_EQ(st.message(), c.error) << ::testing::PrintToString(c.lines);
    // The number is empty beforehand as well, so any text here would mean that fields were written
    // before the layout was settled.
    EXPECT_EQ(doc.DocumentDetails.DocumentNumber, "") << "nothing is written on failure";
  }
}

// The first "<<" ends the surname and the next one ends the given names, so JAN<<<JOSEF gives only
// JAN. Single fillers become blanks.
TEST(ParseMRZTest, NameFieldRules) {
  struct Case {
    std::string nameField;  // 39 characters of a TD3 line 1 from offset 5
    std::string surname, givenNames;
  } cases[] = {
      {"NOVAK<<JAN<PETR<<<<<<<<<<<<<<<<<<<<<<<<", "NOVAK", "JAN PETR"},
      {"NOVAKJANPETR<<<<<<<<<<<<<<<<<<<<<<<<<<<", "NOVAKJANPETR", ""},
      // Without "<<" neither name is written (the earlier values stay).
      {"NOVAK<JAN<PETR<JOSEF<KAREL<MARIE<ANNA<B", "(before)", "(before)"},
      // A single filler left at the end of the given names stays as a blank.
      {"NOVAK<<JAN<<<JOSEF<<<<<<<<<<<<<<<<<<<<<", "NOVAK", "JAN"},
      {"NOVAKOVA<DVORAKOVA<<ANNA<<<<<<<<<<<<<<<", "NOVAKOVA DVORAKOVA", "ANNA"},
      {"NOVAK<<JANPETRJOSEFKARELMARIEANNABOHUM<", "NOVAK", "JANPETRJOSEFKARELMARIEANNABOHUM "},
      {"<<ANNA<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<", "", "ANNA"},
  };
  for (const Case& c : cases) {
    // Five characters precede the field, and 5 + 39 = 44. A miscounted case would otherwise fail
    // as an unsupported format and hide the rule it is for.
    ASSERT_EQ(c.nameField.size(), 39u) << c.nameField;
    document::Document doc = document::NewDocument("ID", "");
    // Tells a name that was not written from one written as empty: without "<<" this text stays,
    // while a leading "<<" replaces the surname by an empty one.
    doc.PersonalData.Surname = doc.PersonalData.GivenNames = "(before)";
    ASSERT_TRUE(parseMRZ(doc, {"P<UTO" + c.nameField, kTD3Line2}, Opts()).ok());
    EXPECT_EQ(doc.PersonalData.Surname, c.surname) << c.nameField;
    EXPECT_EQ(doc.PersonalData.GivenNames, c.givenNames) << c.nameField;
  }
}

// Any other letter, digit or filler gives an empty text, and the parse still succeeds.
TEST(ParseMRZTest, SexIsOnlyMOrF) {
  for (char c : std::string("MF<XZ0")) {
    std::string line2 = kTD3Line2;
    // Offset 20 is the sex position of the TD3 layout.
    line2[20] = c;
    document::Document doc;
    ASSERT_TRUE(parseMRZ(doc, {kTD3Line1, line2}, Opts()).ok());
    EXPECT_EQ(doc.PersonalData.Sex, (c == 'M' || c == 'F') ? std::string(1, c) : "") << c;
  }
}

// The optional data follows different rules: TD2 takes whatever is left without the fillers, while
// TD1 accepts it only as a number that is long enough.
TEST(ParseMRZTest, PersonalNumberRules) {
  // TD2: only fillers in the optional data give none, whatever the check digit.
  {
    document::Document doc;
    ASSERT_TRUE(parseMRZ(doc, {kTD2Line1, "D231458907UTO7408122F1204159<<<<<<<9"}, Opts()).ok());
    EXPECT_EQ(doc.PersonalData.PersonalNumber, "");
  }
  {
    document::Document doc;
    // Four characters with letters are enough here; the same text on a card would give nothing.
    ASSERT_TRUE(parseMRZ(doc, {kTD2Line1, "D231458907UTO7408122F1204159AB12<<<6"}, Opts()).ok());
    EXPECT_EQ(doc.PersonalData.PersonalNumber, "AB12");
  }
  // TD1: more than eight characters, digits only.
  struct Case {
    std::string optional;  // 15 characters from offset 15 of line 1
    std::string want;
  } cases[] = {
      {"7408122345<<<<<", "7408122345"},
      {"740812234<<<<<<", "740812234"},
      {"74081223A<<<<<<", ""},
      {"74081223<<<<<<<", ""},
      {"<<<<<<<<<<<<<<<", ""},
      {"123<456<789<<<<", "123456789"},
  };
  // Fillers are dropped before the length is judged: 123<456<789 leaves nine digits and is
  // accepted, while 74081223 has eight and is not.
  for (const Case& c : cases) {
    document::Document doc;
    doc.PersonalData.PersonalNumber = "";
    // The two adjacent literals join to 15 characters, the 7 being the number's check digit, so
    // the 15 optional characters complete a line of 30.
    ASSERT_TRUE(parseMRZ(doc, {"I<UTOD23145890" "7" + c.optional, kTD1Line2, kTD1Line3}, Opts()).ok());
    EXPECT_EQ(doc.PersonalData.PersonalNumber, c.want) << c.optional;
  }
}

// The old values make the difference visible between a field that is skipped and one that is
// written as empty. Unlike names without a separator, codes and numbers are written in any case.
TEST(ParseMRZTest, CodesKeepTheirLengthAndEmptyFieldsAreWritten) {
  document::Document doc;
  doc.DocumentDetails.DocumentNumber = "OLD";
  doc.PersonalData.Nationality = "OLD";
  doc.DocumentDetails.IssuingCountry = "OLD";
  ASSERT_TRUE(parseMRZ(doc, {"P<D<<MUSTERMANN<<ERIKA<<<<<<<<<<<<<<<<<<<<<<",
                             "<<<<<<<<<0D<<6408125F2710314<<<<<<<<<<<<<<<4"},
                       Opts())
                  .ok());
  // The field reads D<<; the fillers are dropped and the one-letter code is not padded.
  EXPECT_EQ(doc.DocumentDetails.IssuingCountry, "D");
  EXPECT_EQ(doc.PersonalData.Nationality, "D");
  // Nine fillers leave nothing, and that replaces "OLD".
  EXPECT_EQ(doc.DocumentDetails.DocumentNumber, "");
  EXPECT_EQ(doc.PersonalData.PersonalNumber, "");
  EXPECT_EQ(doc.DocumentDetails.DateOfExpiry, "2027-10-31");
}

// The check digit of a field as the specimens print it: weights 7, 3, 1;
// digits count as themselves, letters A-Z as 10-35, the filler as 0.
int CheckDigit(std::string_view field) {
  static constexpr int kWeights[] = {7, 3, 1};
  int sum = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    // Anything that is neither a digit nor a capital letter counts as 0, not just the filler.
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 0;
    // The weights start again at 7 for each field. For 740812: 49 + 12 + 0 + 56 + 3 + 2 = 122, so
    // the digit is 2, as printed after the birth date in the specimens.
    sum += v * kWeights[i % 3];
  }
  return sum % 10;
}

// The specimens carry correct check digits, so a field whose check digit
// matches stands where the specimen put it.
TEST(MRZLayoutTest, FieldsStandWhereTheSpecimensCheckThem) {
  const std::map<std::string_view, std::vector<std::string>> specimens = {
      {"TD3", {kTD3Line1, kTD3Line2}},
      {"TD2", {kTD2Line1, kTD2Line2}},
      {"TD1", {kTD1Line1, kTD1Line2, kTD1Line3}},
  };
  ASSERT_EQ(mrzLayouts().size(), 3u);
  for (const MRZLayout& layout : mrzLayouts()) {
    // The names must match the keys above; at() throws for a layout without a specimen, so a new
    // layout cannot pass unchecked.
    const std::vector<std::string>& lines = specimens.at(layout.name);
    ASSERT_EQ(lines.size(), layout.lines) << layout.name;
    int checked = 0;
    for (const MRZField& f : layout.fields) {
      // The end of a field may equal the width, but not pass it.
      EXPECT_LE(static_cast<std::size_t>(f.offset + f.length), layout.width) << layout.name << " " << f.member;
      auto member = DocumentMember::Find(f.member);
      ASSERT_TRUE(member.ok()) << f.member;
      document::Document doc;
      // A member name that exists but does not refer to a text is an error in the table as well.
      EXPECT_NE(member->StringIn(doc), nullptr) << f.member << " holds no text";
      // A negative position means that the field has no check digit of its own, as with names and
      // the sex.
      if (f.check < 0) continue;
      const std::string& line = lines[f.line];
      // f.check is an offset in the same line as the field, and the printed character is turned
      // into its number before comparing.
      EXPECT_EQ(line[f.check] - '0', CheckDigit(std::string_view(line).substr(f.offset, f.length)))
          << layout.name << " " << f.member;
      // Counted so that a layout whose check positions were lost from the table fails, where it
      // would otherwise pass with nothing compared.
      ++checked;
    }
    // Document number, birth date, expiry date; the passport's personal number too.
    EXPECT_EQ(checked, layout.name == "TD3" ? 4 : 3) << layout.name;
  }
}

// Uses values that differ from the specimens, with nationality ABC against issuing country UTO, so
// reading one from the other's place shows up. The filler in the number's check position is
// accepted: parsing does not depend on correct check digits.
TEST(ParseMRZTest, SexAndNumbersStandAtEachLayoutsOffsets) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string sex, documentNumber, nationality;
  } cases[] = {
      {"TD3", {kTD3Line1, "X12345678<ABC7408122M1204159<<<<<<<<<<<<<<<0"}, "M", "X12345678", "ABC"},
      {"TD2", {kTD2Line1, "X12345678<ABC7408122M1204159<<<<<<<0"}, "M", "X12345678", "ABC"},
      {"TD1", {"I<UTOX12345678<<<<<<<<<<<<<<<<", "7408122M1204159ABC<<<<<<<<<<<0", kTD1Line3}, "M", "X12345678",
       "ABC"},
  };
  for (const Case& c : cases) {
    document::Document doc;
    ASSERT_TRUE(parseMRZ(doc, c.lines, Opts()).ok()) << c.name;
    EXPECT_EQ(doc.PersonalData.Sex, c.sex) << c.name;
    EXPECT_EQ(doc.DocumentDetails.DocumentNumber, c.documentNumber) << c.name;
    EXPECT_EQ(doc.PersonalData.Nationality, c.nationality) << c.name;
    EXPECT_EQ(doc.DocumentDetails.IssuingCountry, "UTO") << c.name;
    EXPECT_EQ(doc.PersonalData.DateOfBirth, "1974-08-12") << c.name;
    EXPECT_EQ(doc.DocumentDetails.DateOfExpiry, "2012-04-15") << c.name;
  }
}

// The two-digit year is first placed in the century of the given year. A birth year is moved back
// by 100 if it would lie ahead: 27 becomes 1927 in 2026, but 26 stays, even for December, since
// only years are compared. For expiry in 2080 the limit is 80 - 5 = 75, so 74 moves back and 75
// does not.
TEST(ParseMRZDateTest, CenturyRules) {
  struct Case {
    std::string text;
    bool birth;
    // The full current year; its century and its last two digits both matter.
    int year;
    std::string want;
  } cases[] = {
      // Birth dates never lie after the current year.
      {"000101", true, 2026, "2000-01-01"},
      {"261231", true, 2026, "2026-12-31"},
      {"270101", true, 2026, "1927-01-01"},
      {"280101", true, 2026, "1928-01-01"},
      {"991231", true, 2026, "1999-12-31"},
      {"740812", true, 2026, "1974-08-12"},
      {"050101", true, 2004, "1905-01-01"},
      {"040101", true, 2004, "2004-01-01"},
      // Expiry dates stay in the current century early in it.
      {"991231", false, 2026, "2099-12-31"},
      {"000101", false, 2026, "2000-01-01"},
      {"270101", false, 2026, "2027-01-01"},
      // Late in a century, years above 50 and below (last two digits - 5)
      // move back.
      {"600101", false, 2080, "1960-01-01"},
      {"740101", false, 2080, "1974-01-01"},
      {"750101", false, 2080, "2075-01-01"},
      {"500101", false, 2080, "2050-01-01"},
      // Letters and fillers count as 0; month and day are not checked.
      {"<<<<<<", true, 2026, "2000-00-00"},
      {"7A1399", true, 2026, "1970-13-99"},
      // Anything but six characters gives nothing.
      {"74081", true, 2026, ""},
      {"7408122", false, 2026, ""},
      {"", true, 2026, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseMRZDate(c.text, c.birth, c.year), c.want)
        << c.text << " birth=" << c.birth << " year=" << c.year;
  }
}

// Formatting needs both a formatter and a group with the flag set. The formatter is present
// throughout, so the first two parses show that it is not used without a group or with the flag
// off.
TEST(ParseMRZTest, NamesFormattedOnlyWhenTheGroupAsks) {
  NameFormatter fmt = [](std::string_view name, std::string_view country) {
    return std::string(name) + "/" + std::string(country);
  };
  tConfigGroup group;
  MRZParseOptions opts = Opts();
  opts.format_name = fmt;

  document::Document noGroup;
  ASSERT_TRUE(parseMRZ(noGroup, {kTD3Line1, kTD3Line2}, opts).ok());
  EXPECT_EQ(noGroup.PersonalData.Surname, "ERIKSSON");

  // The options keep a pointer, so the flag set on the group further down takes effect without
  // touching opts again.
  opts.group = &group;
  document::Document off;
  ASSERT_TRUE(parseMRZ(off, {kTD3Line1, kTD3Line2}, opts).ok());
  EXPECT_EQ(off.PersonalData.Surname, "ERIKSSON");

  group.datasourceMrz.heuristicNameFormatting = true;
  for (const auto& lines : {std::vector<std::string>{kTD3Line1, kTD3Line2},
                            std::vector<std::string>{kTD1Line1, kTD1Line2, kTD1Line3},
                            std::vector<std::string>{kTD2Line1, kTD2Line2}}) {
    document::Document on;
    ASSERT_TRUE(parseMRZ(on, lines, opts).ok());
    EXPECT_EQ(on.PersonalData.Surname, "ERIKSSON/UTO");
    EXPECT_EQ(on.PersonalData.GivenNames, "ANNA MARIA/UTO");
  }
}

TEST(ParseMRZTest, ArbitraryBytesNeverCrash) {
  // The fixed seed repeats the same bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(20260314);
  std::uniform_int_distribution<int> byte(0, 255);
  // The widths fit the layouts, so that the bytes get past the width check and reach the field
  // code. The last shape has an overlong first line, which is cut to 30. Each shape gets 500 of
  // the 2000 rounds.
  const std::vector<std::vector<std::size_t>> shapes = {{44, 44}, {36, 36}, {30, 30, 30}, {34, 30, 30}};
  for (int i = 0; i < 2000; ++i) {
    const auto& shape = shapes[i % shapes.size()];
    std::vector<std::string> lines;
    for (std::size_t len : shape) {
      std::string line;
      for (std::size_t k = 0; k < len; ++k) line.push_back(static_cast<char>(byte(rng)));
      lines.push_back(line);
    }
    document::Document doc;
    lib::Status st = parseMRZ(doc, lines, Opts());
    if (st.ok()) {
      // Non-digits count as 0, so even random bytes give a full ten-character text such as
      // 2000-00-00, never an empty one.
      EXPECT_EQ(doc.PersonalData.DateOfBirth.size(), 10u);
      EXPECT_EQ(doc.DocumentDetails.DateOfExpiry.size(), 10u);
    } else {
      EXPECT_EQ(st.message(), "unsupported MRZ format");  // white space at the ends shortened a line
    }
  }
}

}  // namespace
}  // namespace kestova::server
