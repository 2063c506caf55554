// The full-page scanner's document result read into a `Document`: the
// AssureID shape (a root object with "Document") or a plain "DataFields"
// list, the classification, the white, infrared and ultraviolet images of
// both sides, the portrait and signature regions and the scanner's quality
// assessment as a trust-score adjustment.
//
//   server::FullpageParseOptions opts;
//   opts.format_names = group.datasourceFullpageScanner.heuristicNameFormatting;
//   opts.format_name = formatName;          // (name, nationality) -> name
//   opts.logger = logger;                   // the image steps' server log lines
//   server::FullpageLog lines;              // the transaction log lines to append
//   lib::Status st = server::parseFullpageScannerData(doc, documentJSON, classificationJSON, opts, lines);
//   // "no fullpage scanner document data found",
//   // "failed to parse fullpage scanner data JSON: ..."
//
// Numbers are read as doubles; a value of another JSON type than the one
// expected counts as absent. Every image text goes into the raw data once,
// as "data:image/jpeg;base64," and the scanner's Base64 text; only the white
// images are decoded (into ScanFront / ScanBack), none is decoded as a
// picture. Nothing here touches the transaction store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "lib/json.h"
#include "server/transactions/mrz.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// Raw-data entries the scan is stored under and read from.
inline constexpr std::string_view kFullpageDocumentDataKey = "fullpage_scanner_document_data";
inline constexpr std::string_view kFullpageClassificationKey = "fullpage_scanner_classification";
inline constexpr std::string_view kFullpageAuthResultKey = "fullpage_scanner_auth_result";
inline constexpr std::string_view kFullpageImagePrefix = "fullpage_scanner_image_";
inline constexpr std::string_view kFullpagePortraitKey = "fullpage_scanner_image_portrait";

// Log categories of the full-page flow.
inline constexpr std::string_view kLogFullpageParse = "FULLPAGE_SCANNER_PARSE";
inline constexpr std::string_view kLogAcuantParse = "ACUANT_PARSE";
inline constexpr std::string_view kLogAcuantQuality = "ACUANT_QUALITY";

// The initial trust score of a scanned document.
inline constexpr std::int64_t kFullpageInitialScore = 70;

struct FullpageLogLine {
  std::string_view category;
  std::string text;
};
// Transaction log lines produced by a parse, in order; the caller appends
// them to the transaction.
using FullpageLog = std::vector<FullpageLogLine>;

struct FullpageParseOptions {
  // Surname and given names go through `format_name` with the document's
  // nationality (the group's heuristic name formatting).
  bool format_names = false;
  NameFormatter format_name;  // empty: names stay as read
  // The image steps' debug, info and warning lines; none: not logged.
  logging::Logger* logger = nullptr;
  // Gets the whole root of an AssureID document before it is read (the
  // debug dump); empty: nothing.
  std::function<void(const json::Value& root)> debug_dump;
};

// The whole parse: the document JSON text (empty: "no fullpage scanner
// document data found"), then the classification JSON text (may be empty;
// one that does not decode is ignored), the "ID" default type and the name
// formatting.
lib::Status parseFullpageScannerData(document::Document& doc, std::string_view documentData,
                                     std::string_view classification, const FullpageParseOptions& opts,
                                     FullpageLog& log);

// The steps over an AssureID "Document" object. `document` is taken by
// value so the image texts can be moved out of it rather than copied.
void parseAcuantDocument(document::Document& doc, json::Value document, const FullpageParseOptions& opts,
                         FullpageLog& log);
void extractAcuantImages(document::Document& doc, json::Value& document, logging::Logger* logger);
void extractAcuantRegionImages(document::Document& doc, json::Value& document);
void calculateAcuantQualityScore(document::Document& doc, const json::Value& document, FullpageLog& log);
// The plain list of {"Name", "Value"} objects.
void parseDataFieldsArray(document::Document& doc, const json::Value::Array& fields);

// A date as YYYY-MM-DD when one of the scanner's ten forms reads the whole
// text (two-digit days and months, four-digit years, English month names in
// any case); otherwise the text unchanged.
std::string parseFullpageScannerDate(std::string_view text);
// The visual spelling when it transliterates to the machine-readable one
// (trimmed, upper-cased), else the machine-readable one; an empty value
// gives the other.
std::string selectBestNameValue(std::string_view mrz, std::string_view visual);
// The text in the letters a machine-readable zone holds: A-Z, 0-9, blank,
// hyphen and apostrophe, upper case. The text is not normalised first.
std::string transliterateToMRZ(std::string_view text);
// The unaccented capital of a Latin letter from U+00C0 to U+017E, or none.
std::optional<char> getBaseLetter(char32_t c);

// "PASSPORT", "DRIVING_LICENSE" or "ID" for the scanner's document class
// name (`classification`: also "driver's license", as the classification
// names it).
std::string FullpageDocumentType(std::string_view className, bool classification);

// The line-break normalisation of every looked-up field value.
std::string NormalizeFullpageLineBreaks(std::string_view value);

}  // namespace kestova::server
