// The scanner document's parse: names, dates, types, images, regions and
// the quality assessment, over small documents built here and the sample
// scan in testdata/.

#include "server/transactions/fullpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Exercises the parse without a store or a processor. The first tests call the text helpers
// directly: transliteration, base letters, name choice, dates and line breaks. The later ones hand
// JSON text to parseFullpageScannerData and compare the document, raw-data entries and log lines
// it fills in; the text comes from small literals, from the Quality builder or from the sample
// scan read here. Most tests loop over a table of inputs and expected results, and a test that
// reuses a table starts each parse with a fresh document and log.
std::string Fixture() { return testutil::ReadFile(testutil::SourcePath(KESTOVA_FULLPAGE_TESTDATA "/fullpage_scan.json")); }

// Some letters expand to two or more (Ä to AE, Ø to OE, Þ to TH, ß to SS), other accented ones
// fall back to their base letter, and what the zone cannot hold is dropped. The work goes code
// point by code point: a composed "ä" gives AE, but "a" followed by a combining mark gives A, as
// the mark alone is dropped. Blanks survive while full stops and commas go, so "St. John, Jr."
// becomes "ST JOHN JR".
TEST(FullpageTransliterationTest, LettersAMachineReadableZoneHolds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Müller", "MUELLER"},
      {"Große", "GROSSE"},
      {"GROẞE", "GROSSE"},
      {"Østergaard", "OESTERGAARD"},
      {"Dvořák", "DVORAK"},
      {"Dvor\u030Ca\u0301k", "DVORAK"},  // decomposed
      {"O'Neill-Smith", "O'NEILL-SMITH"},
      {"a×b÷c", "ABC"},
      {"St. John, Jr.", "ST JOHN JR"},
      {"a\u0308", "A"},  // decomposed ä: the mark is dropped, no AE
      {"ä", "AE"},
      {"Ærø Þór Ðóra Œuvre ĳs Åsa", "AEROE THOR DHORA OEUVRE IJS AASA"},
      {"Łódź Şahin", "LODZ SAHIN"},
      {"ſ", ""},  // U+017F: no base letter
      {"Ελλάδα", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transliterateToMRZ(c.in), c.out) << c.in;
}

// Lower-case input also gives a capital, so callers need not change the case of accented letters
// first.
TEST(FullpageTransliterationTest, BaseLetters) {
  EXPECT_EQ(getBaseLetter(U'á'), 'A');
  EXPECT_EQ(getBaseLetter(U'Ř'), 'R');
  EXPECT_EQ(getBaseLetter(U'ž'), 'Z');
  EXPECT_EQ(getBaseLetter(0x0138), 'K');
  EXPECT_EQ(getBaseLetter(0x0178), 'Y');
  // Three groups have no base letter: those that expand to two letters (U+00C4, U+00DF, U+0132,
  // U+0153), the signs × and ÷ that sit among the letters, and code points outside the range, such
  // as a plain "A" or U+0180. U+017F lies just past the last letter covered.
  for (char32_t none : {char32_t{0x00C4}, char32_t{0x00D7}, char32_t{0x00DF}, char32_t{0x00F7}, char32_t{0x0132},
                        char32_t{0x0153}, char32_t{0x017F}, char32_t{'A'}, char32_t{0x0180}})
    EXPECT_EQ(getBaseLetter(none), std::nullopt) << static_cast<int>(none);
}

// The zone's spelling decides whether the printed one can be believed. "Novák" transliterates to
// NOVAK and is kept with its accent; "Nowak" gives NOWAK, which differs, so the zone's NOVAK wins.
// "Müller" matches MUELLER only because ü expands to UE; a fallback to a plain U would lose the
// umlaut.
TEST(FullpageNamesTest, VisualSpellingKeptWhenItMatchesTheZone) {
  const struct {
    const char* mrz;
    const char* visual;
    const char* want;
  } cases[] = {
      {"NOVAK", "Novák", "Novák"},
      {"NOVAK", "Nowak", "NOVAK"},
      {"", "Novák", "Novák"},
      {"NOVAK", "", "NOVAK"},
      {" novak ", "Novák", "Novák"},  // trimmed and upper-cased for the comparison
      {"MUELLER", "Müller", "Müller"},
  };
  for (const auto& c : cases) EXPECT_EQ(selectBestNameValue(c.mrz, c.visual), c.want) << c.mrz << "/" << c.visual;
}

// The forms are tried in a fixed order, and for slashes the day comes first: 12/03/1985 is 12
// March. 03/25/1985 fails that form because there is no month 25 and is then read month first.
// Swapping the two forms would silently change every slash date whose day and month are both 12 or
// less.
TEST(FullpageDatesTest, TheScannersForms) {
  // The refused rows guard the strictness of the forms: one-digit days, two-digit years, a zone
  // suffix, hour 24 and days that do not exist. 29 February passes for 2000, which is divisible by
  // 400, and fails for 1900, which is not.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1985-03-12T00:00:00", "1985-03-12"},
      {"1985-03-12", "1985-03-12"},
      {"12/03/1985", "1985-03-12"},  // day first
      {"03/25/1985", "1985-03-25"},  // second slash form
      {"12.03.1985", "1985-03-12"},
      {"1985/03/12", "1985-03-12"},
      {"12-03-1985", "1985-03-12"},
      {"Mar 12, 1985", "1985-03-12"},
      {"March 12, 1985", "1985-03-12"},
      {"MARCH 12, 1985", "1985-03-12"},
      {"12 Mar 1985", "1985-03-12"},
      {"29/02/2000", "2000-02-29"},
      {"1985-03-12T00:00:00Z", "1985-03-12T00:00:00Z"},  // the first form has no zone
      {"1985-03-12T24:00:00", "1985-03-12T24:00:00"},
      {"1.3.1985", "1.3.1985"},
      {"31/02/1985", "31/02/1985"},
      {"29/02/1900", "29/02/1900"},
      {"12 Mar 85", "12 Mar 85"},
      {"Mar 5, 1985", "Mar 5, 1985"},
      {"", ""},
  };
  // Text that no form reads comes back as it was rather than empty, so the value the scanner gave
  // is not lost.
  for (const auto& c : cases) EXPECT_EQ(parseFullpageScannerDate(c.in), c.want) << c.in;
}

TEST(FullpageFieldsTest, LineBreaksNormalised) {
  // The first three breaks are escapes spelled out as characters (a backslash and a letter), the
  // others are real control characters and U+2028. Each turns into one line feed, and a CR LF pair
  // counts as a single break in both spellings.
  EXPECT_EQ(NormalizeFullpageLineBreaks("a\\r\\nb\\nc\\rd\r\ne\rf\u2028g\nh"), "a\nb\nc\nd\ne\nf\ng\nh");
  // Only line breaks change; outer blanks stay, so trimming is not part of this step.
  EXPECT_EQ(NormalizeFullpageLineBreaks("  x  "), "  x  ");
}

// A document with these reliabilities, this many alerts and this result
// (none: no "DocumentInfo").
std::string Quality(std::vector<double> reliabilities, int alerts, std::optional<double> result) {
  std::string fields;
  for (std::size_t i = 0; i < reliabilities.size(); ++i) {
    if (i > 0) fields += ",";
    fields += lib::Sprintf(R"({"DocumentField": {"Name": "F%d", "Value": "v", "Reliability": %v}})", i,
                           reliabilities[i]);
  }
  // One field without a reliability, so the list is not empty but there is nothing to average; the
  // rows built this way expect no "Field reliability" line.
  if (reliabilities.empty()) fields = R"({"DocumentField": {"Name": "Surname", "Value": "X"}})";
  std::string alertList;
  for (int i = 0; i < alerts; ++i) alertList += std::string(i > 0 ? "," : "") + R"({"Key": "a"})";
  // Leaving the whole object out, rather than writing a zero, is what leads to the UNKNOWN result
  // line.
  std::string info = result ? lib::Sprintf(R"("DocumentInfo": {"Result": %v},)", *result) : "";
  return lib::Sprintf(R"({"Document": {%s "Alerts": {"Alert-Array": [%s]}, "Fields": {"Field-Array": [%s]}}})", info,
                      alertList, fields);
}

// Reliability, alerts and the document result each add or subtract points, and the sum becomes one
// adjustment to the starting 70. In "evens out" a reliability of 0.85 gives +10, three alerts take
// 15 and PASSED adds 5, so the sum is 0 and neither an adjustment nor a score line appears. Alerts
// cost 5 each up to 20, so six cost 20, not 30.
TEST(FullpageQualityTest, ScoreAdjustmentFromTheScannersAssessment) {
  // Two rows sit on edges. The mean of 0.95 and 0.85 falls just under 0.9 in doubles, so it prints
  // as 90.0% but ranks as GOOD, not HIGH. A result of 2.9 is cut to 2 and reads as PASSED, not
  // rounded up to 3, which would be FAILED.
  const struct {
    const char* name;
    std::vector<double> reliabilities;
    int alerts;
    std::optional<double> result;
    std::vector<std::string> adjustment;  // reason, delta; empty: none
    std::int64_t score;
    bool autoProcess;
    std::vector<std::string> lines;
  } cases[] = {
      {"high", {0.92, 0.96}, 0, 2.0, {"HIGH_FIELD_RELIABILITY (avg: 94.0%)", "20"}, 90, true,
       {"Field reliability: 94.0% (from 2 fields)", "Document result: PASSED (+5)",
        "TrustScore adjustment: +20 (new score: 90)"}},
      {"just below 0.9", {0.95, 0.85}, 0, 4.0, {"GOOD_FIELD_RELIABILITY (avg: 90.0%)", "10"}, 80, true,
       {"Field reliability: 90.0% (from 2 fields)", "Document result: SKIPPED (0)",
        "TrustScore adjustment: +10 (new score: 80)"}},
      {"evens out", {0.85}, 3, 2.0, {}, 70, false,
       {"Field reliability: 85.0% (from 1 fields)", "Alerts detected: 3 (penalty: -15)",
        "Document result: PASSED (+5)"}},
      {"alert penalty capped", {}, 6, 1.0, {"ALERTS_DETECTED (count: 6, penalty: -20)", "-20"}, 50, false,
       {"Alerts detected: 6 (penalty: -20)", "Document result: ATTENTION (0)",
        "TrustScore adjustment: -20 (new score: 50)"}},
      {"failed", {}, 0, 3.0, {"DOCUMENT_RESULT_FAILED", "-20"}, 50, false,
       {"Document result: FAILED (-20)", "TrustScore adjustment: -20 (new score: 50)"}},
      {"one alert passed", {}, 1, 2.0, {}, 70, false,
       {"Alerts detected: 1 (penalty: -5)", "Document result: PASSED (+5)"}},
      {"medium, truncated result", {0.7}, 0, 2.9, {"MEDIUM_FIELD_RELIABILITY (avg: 70.0%)", "10"}, 80, true,
       {"Field reliability: 70.0% (from 1 fields)", "Document result: PASSED (+5)",
        "TrustScore adjustment: +10 (new score: 80)"}},
      {"low, no result", {0.5}, 0, std::nullopt, {}, 70, false,
       {"Field reliability: 50.0% (from 1 fields)", "Document result: UNKNOWN (0)"}},
  };
  for (const auto& c : cases) {
    document::Document doc;
    FullpageLog log;
    ASSERT_TRUE(parseFullpageScannerData(doc, Quality(c.reliabilities, c.alerts, c.result), "", {}, log).ok());
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_TRUE(doc.ValidationResults) << c.name;
    const document::ValidationResults& vr = *doc.ValidationResults;
    EXPECT_EQ(vr.DataSourceType, "FULLPAGE_SCANNER");
    EXPECT_EQ(vr.TrustScore.InitialScore, 70);
    // The status set up by the parse stays PASS even when the document result is FAILED; that
    // result only lowers the score.
    EXPECT_EQ(vr.OverallStatus, "PASS");
    if (c.adjustment.empty()) {
      EXPECT_THAT(vr.TrustScore.Adjustments, IsEmpty()) << c.name;
    } else {
      // The factors are netted into a single entry with one reason, so a second entry would mean
      // they were recorded separately.
      ASSERT_EQ(vr.TrustScore.Adjustments.size(), 1u) << c.name;
      EXPECT_EQ(vr.TrustScore.Adjustments[0].Reason, c.adjustment[0]) << c.name;
      // The table keeps reason and delta as strings in one list, so the number is compared as
      // text.
      EXPECT_EQ(std::to_string(vr.TrustScore.Adjustments[0].Delta), c.adjustment[1]) << c.name;
      EXPECT_EQ(vr.TrustScore.Adjustments[0].Source, "ACUANT") << c.name;
    }
    EXPECT_EQ(vr.TrustScore.Score, c.score) << c.name;
    // In this table a score of 80 allows automatic processing, while an unchanged 70 does not.
    EXPECT_EQ(vr.CanAutoProcess, c.autoProcess) << c.name;
    std::vector<std::string> lines;
    for (const FullpageLogLine& l : log) {
      // The log also holds the closing line of the document parse under another category, which
      // must not count as part of the assessment.
      if (l.category == kLogAcuantQuality) lines.push_back(l.text);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(FullpageQualityTest, ExistingResultsAreAdjusted) {
  document::Document doc;
  doc.ValidationResults = std::make_shared<document::ValidationResults>();
  // Close enough to the top that the bonus would carry the score past 100; it has to stop there.
  doc.ValidationResults->TrustScore.Score = 95;
  // Results that already exist are adjusted, not replaced, so this status must survive and keep
  // automatic processing off even at the full score.
  doc.ValidationResults->OverallStatus = "FAIL";
  FullpageLog log;
  ASSERT_TRUE(parseFullpageScannerData(doc, Quality({0.99}, 0, 2.0), "", {}, log).ok());
  EXPECT_EQ(doc.ValidationResults->TrustScore.Score, 100);
  EXPECT_FALSE(doc.ValidationResults->CanAutoProcess) << "a failing status never auto-processes";
}

TEST(FullpageDocumentTest, SampleScan) {
  document::Document doc;
  FullpageLog log;
  json::Value dumped;
  FullpageParseOptions opts;
  // Copies the root, as the reference is only passed in for the call and the parse goes on to move
  // image texts out of the document.
  opts.debug_dump = [&](const json::Value& root) { dumped = root; };
  ASSERT_TRUE(parseFullpageScannerData(doc, Fixture(), "", opts, log).ok());
  const document::PersonalData& p = doc.PersonalData;
  const document::DocumentDetails& d = doc.DocumentDetails;
  // The zone, kept in mrz_raw below, has NOVAKOVA without accents; the printed spelling matches it
  // once transliterated and is therefore preferred.
  EXPECT_EQ(p.Surname, "Nováková");
  EXPECT_EQ(p.GivenNames, "Jana");
  EXPECT_EQ(p.DateOfBirth, "1985-03-12");
  EXPECT_EQ(p.PlaceOfBirth, "PRAHA");
  EXPECT_EQ(p.Sex, "F");
  EXPECT_EQ(p.Nationality, "CZE");
  EXPECT_EQ(p.Address.Raw, "Dlouhá 12\n110 00 Praha 1");
  EXPECT_EQ(d.DocumentNumber, "99001234");
  EXPECT_EQ(d.IssuingCountry, "CZE");
  EXPECT_EQ(d.DateOfIssue, "2021-05-20");
  EXPECT_EQ(d.DateOfExpiry, "2031-05-20");
  // The classification text is empty here, so the type has to come from the document's own fields.
  EXPECT_EQ(d.DocumentType, "PASSPORT");
  EXPECT_TRUE(dumped.Find("Document") != nullptr) << "the whole root goes to the dump";

  const std::string front = testutil::ReadFile(testutil::SourcePath(KESTOVA_FULLPAGE_TESTDATA "/fullpage_front.jpg"));
  // The decoded scan must be the JPEG file byte for byte, without any picture processing in
  // between.
  EXPECT_EQ(std::string(doc.ScanFront.begin(), doc.ScanFront.end()), front);
  EXPECT_FALSE(doc.ScanBack.empty());
  const auto& raw = *doc.RawData;
  std::vector<std::string> keys;
  for (const auto& [k, v] : raw) keys.push_back(k);
  // The expected keys are in alphabetical order, which is the order of the raw-data map and not
  // the order in which the images were met. The bare "nir" and "white" entries stand beside those
  // that name a side.
  EXPECT_THAT(keys, ElementsAre("fullpage_scanner_image_nir", "fullpage_scanner_image_nir_front",
                                "fullpage_scanner_image_portrait", "fullpage_scanner_image_white",
                                "fullpage_scanner_image_white_back", "fullpage_scanner_image_white_front", "mrz_raw"));
  const std::string frontURL = "data:image/jpeg;base64," + lib::Base64Encode(front);
  // Encoding the file again must give the very text in the raw data, so the scanner's Base64 goes
  // in unchanged behind the prefix.
  EXPECT_EQ(raw.at("fullpage_scanner_image_white_front"), frontURL);
  EXPECT_EQ(raw.at("fullpage_scanner_image_white"), frontURL) << "the first white image met";
  EXPECT_EQ(raw.at("mrz_raw"), "P<CZENOVAKOVA<<JANA<<<<<<<<<<<<<<<<<<<<<<<<<");
  // The portrait is held twice, in the biometric data and in the raw data; the flow later compares
  // the two, so they have to agree.
  EXPECT_EQ(doc.BiometricData.PortraitPhoto, raw.at("fullpage_scanner_image_portrait"));
  EXPECT_TRUE(doc.BiometricData.PortraitPhoto.starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_TRUE(doc.BiometricData.Signature.starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(doc.ValidationResults->TrustScore.Score, 90);
  EXPECT_EQ(log.back().category, kLogAcuantParse);
  // The given name comes first and the names are the chosen spellings, so this line is written
  // after the fields are settled.
  EXPECT_EQ(log.back().text, "Parsed Acuant document: Jana Nováková, 99001234");
}

// The classification has the last word on the type: "identity card" turns a passport into ID.
// Without a type it changes nothing, and text that is not JSON is ignored without failing the
// parse. "Driver's License" counts as a driving licence only when the classification says so; as a
// class name it falls through to ID. The last row shows the classification applied even to a root
// of neither known shape.
TEST(FullpageDocumentTest, TypesFromClassNameAndClassification) {
  const std::string passport =
      R"({"Document": {"Fields": {"Field-Array": [{"DocumentField": {"Name": "Document Class Name", "Value": "Passport"}}]}}})";
  const struct {
    std::string data;
    std::string classification;
    const char* type;
    const char* country;
  } cases[] = {
      {passport, "", "PASSPORT", ""},
      {passport, R"({"Type": "Driver's License", "IssuingCountry": "AUT"})", "DRIVING_LICENSE", "AUT"},
      {passport, R"({"IssuingCountry": ""})", "PASSPORT", ""},
      {passport, R"({"Type": "identity card"})", "ID", ""},
      {passport, "{not json", "PASSPORT", ""},
      {R"({"Document": {"Fields": {"Field-Array": [{"DocumentField": {"Name": "Document Class Name", "Value": "Driving License"}}]}}})",
       "", "DRIVING_LICENSE", ""},
      {R"({"Document": {"Fields": {"Field-Array": [{"DocumentField": {"Name": "Document Class Name", "Value": "Driver's License"}}]}}})",
       "", "ID", ""},
      {R"({"Document": {"Fields": {}}})", "", "ID", ""},
      {R"({"Other": 1})", R"({"Type": "PASSPORT"})", "PASSPORT", ""},
  };
  for (const auto& c : cases) {
    document::Document doc;
    FullpageLog log;
    ASSERT_TRUE(parseFullpageScannerData(doc, c.data, c.classification, {}, log).ok()) << c.data;
    EXPECT_EQ(doc.DocumentDetails.DocumentType, c.type) << c.data << " " << c.classification;
    EXPECT_EQ(doc.DocumentDetails.IssuingCountry, c.country) << c.data << " " << c.classification;
  }
}

// Field names are matched after lower-casing, and several spellings lead to the same value, such
// as "document_number" and "documentNumber". Entries that are not objects, like "junk", are passed
// over.
TEST(FullpageDocumentTest, PlainListByLowerCasedNames) {
  document::Document doc;
  FullpageLog log;
  ASSERT_TRUE(parseFullpageScannerData(doc, R"({"DataFields": [
      {"Name": "Family_Name", "Value": "Svoboda"}, {"Name": "DATE_OF_BIRTH", "Value": "03/25/1985"},
      {"Name": "gender", "Value": "M"}, {"Name": "Sex", "Value": ""}, {"Name": "nationality", "Value": 7},
      {"Name": "expiry_date", "Value": "1.1.2030"}, {"Name": "document_number", "Value": "A1"},
      {"Name": "documentNumber", "Value": "A2"}, "junk"]})",
                                      "", {}, log)
                  .ok());
  EXPECT_EQ(doc.PersonalData.Surname, "Svoboda");
  EXPECT_EQ(doc.PersonalData.DateOfBirth, "1985-03-25");
  // The later "Sex" entry is empty and must not wipe the value read from "gender"; only a later
  // entry with a value replaces an earlier one.
  EXPECT_EQ(doc.PersonalData.Sex, "M");
  // The value is a JSON number, not a string, so it counts as absent and is not turned into "7".
  EXPECT_EQ(doc.PersonalData.Nationality, "");
  // One-digit day and month fit none of the date forms, so the text stays as it was sent.
  EXPECT_EQ(doc.DocumentDetails.DateOfExpiry, "1.1.2030");
  EXPECT_EQ(doc.DocumentDetails.DocumentNumber, "A2") << "later entries overwrite earlier ones";
  EXPECT_EQ(doc.DocumentDetails.DocumentType, "ID");
  EXPECT_FALSE(doc.ValidationResults) << "a plain list has no quality assessment";
}

TEST(FullpageDocumentTest, ImagesAndRegions) {
  const std::string a = lib::Base64Encode("front-bytes"), b = lib::Base64Encode("back-bytes");
  // Builds one entry of the image array. Side 0 is the front; the cases below use both 1 and 2 for
  // the back.
  auto image = [](const char* name, int side, const std::string& data) {
    return lib::Sprintf(R"({"DocumentImage": {"Name": "%s", "Side": %d, "Bitmap": {"image byte array": "%s"}}})", name,
                        side, data);
  };
  const std::string regions =
      R"("Regions": {"Region-Array": [{"DocumentRegion": {"Name": "PHOTO", "Image-Bitmap": {"Bitmap": {"image byte array": "cA=="}}}},
                                       {"DocumentRegion": {"Name": "Other", "Image-Bitmap": {"Bitmap": {"image byte array": "eA=="}}}}]})";
  const std::string fields = R"("Fields": {"Field-Array": []})";
  // Each document carries the same fields and regions, so the cases differ only in whether images
  // are present and which ones.
  auto doc = [&](const std::string& images) {
    return "{\"Document\": {" + fields + "," + regions + (images.empty() ? "" : "," + images) + "}}";
  };

  {  // No "Images": no scans and no portrait from the regions.
    document::Document d;
    FullpageLog log;
    ASSERT_TRUE(parseFullpageScannerData(d, doc(""), "", {}, log).ok());
    EXPECT_TRUE(d.ScanFront.empty());
    EXPECT_TRUE(d.BiometricData.PortraitPhoto.empty());
    // Without images the regions are not read either, and the raw-data map is not even created.
    EXPECT_FALSE(d.RawData.has_value());
  }
  {  // Back first: the kind's entry is the back image; bad Base64 and unknown kinds.
    const std::string images = "\"Images\": {\"Image-Array\": [" + image("white", 1, b) + "," + image("WHITE", 0, a) +
                               "," + image("uv", 0, "!!!") + "," + image("ultraviolet", 2, "dXY=") + "," +
                               image("infrared", 0, a) + "," + image("nir", 0, "") +
                               R"(, {"DocumentImage": {"Name": "nir"}}, "junk"]})";
    document::Document d;
    FullpageLog log;
    ASSERT_TRUE(parseFullpageScannerData(d, doc(images), "", {}, log).ok());
    // This image is named "WHITE" and comes second: kinds are matched in any case, and the side
    // number, not the position, picks the scan.
    EXPECT_EQ(std::string(d.ScanFront.begin(), d.ScanFront.end()), "front-bytes");
    EXPECT_EQ(std::string(d.ScanBack.begin(), d.ScanBack.end()), "back-bytes");
    // The bare "white" entry holds the back image because that one came first, while the front has
    // only its own entry. The ultraviolet text "!!!" is stored although it is not Base64, as only
    // white images are decoded. "infrared" is not among the names understood, and the "nir" images
    // without data leave nothing. Of the regions only PHOTO gives an entry.
    EXPECT_THAT(*d.RawData,
                ElementsAre(Pair("fullpage_scanner_image_portrait", "data:image/jpeg;base64,cA=="),
                            Pair("fullpage_scanner_image_uv", "data:image/jpeg;base64,!!!"),
                            Pair("fullpage_scanner_image_uv_back", "data:image/jpeg;base64,dXY="),
                            Pair("fullpage_scanner_image_uv_front", "data:image/jpeg;base64,!!!"),
                            Pair("fullpage_scanner_image_white", "data:image/jpeg;base64," + b),
                            Pair("fullpage_scanner_image_white_back", "data:image/jpeg;base64," + b),
                            Pair("fullpage_scanner_image_white_front", "data:image/jpeg;base64," + a)));
  }
  {  // A white image that does not decode: no bytes, the entries still written.
    const std::string images = "\"Images\": {\"Image-Array\": [" + image("white", 0, "not base64") + "]}";
    document::Document d;
    // Filled beforehand to show that a failed decode leaves existing bytes alone instead of
    // clearing them.
    d.ScanFront = {1, 2};
    FullpageLog log;
    testutil::CapturedLogger captured = testutil::CapturedLogger::New();
    FullpageParseOptions opts;
    opts.logger = captured.logger.get();
    // An image that cannot be decoded costs only its bytes and a log line; the parse as a whole
    // still succeeds.
    ASSERT_TRUE(parseFullpageScannerData(d, doc(images), "", opts, log).ok());
    EXPECT_EQ(d.ScanFront, (lib::Bytes{1, 2}));
    EXPECT_EQ(d.RawData->at("fullpage_scanner_image_white_front"), "data:image/jpeg;base64,not base64");
    EXPECT_THAT(captured.text(), ::testing::HasSubstr("extractAcuantImages: failed to decode ScanFront: illegal base64"));
  }
}

// Only empty text, text that is not JSON and a root that is not an object are errors; "[1, 2]" is
// valid JSON and still refused. Below the root, a member of the wrong type counts as absent. The
// result 1e300 fits no integer type, so it must not be converted without a range check.
TEST(FullpageDocumentTest, BadInput) {
  const struct {
    std::string data;
    std::string error;  // prefix; empty: parses
  } cases[] = {
      {"", "no fullpage scanner document data found"},
      {"not json", "failed to parse fullpage scanner data JSON: "},
      {"[1, 2]", "failed to parse fullpage scanner data JSON: "},
      {R"({"Document": "text"})", ""},
      {R"({"Document": {"Fields": {"Field-Array": [1, {"DocumentField": 3}, {"DocumentField": {"Name": 1, "Value": "x"}}]},
           "Images": {"Image-Array": {}}, "DocumentInfo": {"Result": 1e300}, "Alerts": {"Alert-Array": 5}}})", ""},
  };
  for (const auto& c : cases) {
    document::Document doc;
    FullpageLog log;
    lib::Status st = parseFullpageScannerData(doc, c.data, "", {}, log);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.data << ": " << st.message();
      // With nothing usable in the document the type still gets its default, so callers never see
      // it empty after a successful parse.
      EXPECT_EQ(doc.DocumentDetails.DocumentType, "ID");
    } else {
      ASSERT_FALSE(st.ok()) << c.data;
      EXPECT_TRUE(st.message().starts_with(c.error)) << st.message();
    }
  }
}

TEST(FullpageDocumentTest, NamesFormattedWithTheNationality) {
  document::Document doc;
  FullpageLog log;
  FullpageParseOptions opts;
  opts.format_names = true;
  // Joins both arguments visibly, so the checks show which name and which nationality the
  // formatter received.
  opts.format_name = [](std::string_view name, std::string_view country) {
    return std::string(name) + "@" + std::string(country);
  };
  ASSERT_TRUE(parseFullpageScannerData(doc, Fixture(), "", opts, log).ok());
  // The formatter gets the accented spelling, so the choice between zone and print is made before
  // formatting, and the nationality is already known by then.
  EXPECT_EQ(doc.PersonalData.Surname, "Nováková@CZE");
  EXPECT_EQ(doc.PersonalData.GivenNames, "Jana@CZE");
}

}  // namespace
}  // namespace kestova::server
