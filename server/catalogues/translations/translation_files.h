// Translation tables as files: CSV (Key,Value rows), the table's JSON form
// and a four-space-indented YAML mapping with lower-case keys.
//
//   auto text = server::ExportTranslationFile(table, server::TranslationFileFormat::kCSV);
//   auto parsed = server::ParseTranslationFile(bytes, server::TranslationFileFormat::kYAML);
//   if (!parsed.ok()) ...   // "error reading CSV: …", "error parsing JSON: …", "error parsing YAML: …"
//
// A parsed table has no UUID and no time stamps: the importer gives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "server/catalogues/translations/translations.h"

namespace kestova::server {

enum class TranslationFileFormat { kCSV, kJSON, kYAML };

// "csv", "json" or "yaml" exactly; none for any other text.
std::optional<TranslationFileFormat> TranslationFileFormatOf(std::string_view name);

lib::Result<std::string> ExportTranslationFile(const TranslationTable& table, TranslationFileFormat format);
lib::Result<TranslationTable> ParseTranslationFile(std::string_view data, TranslationFileFormat format);

// The rows of a CSV text (comma-separated, double quotes around fields
// that need them, inner quotes doubled, empty lines skipped); every row
// must have as many fields as the first.
lib::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view data);
// The rows as CSV: a field is quoted when it holds a comma, a double quote
// or a line break or begins with white space; lines end with "\n".
std::string WriteCSV(const std::vector<std::vector<std::string>>& rows);

}  // namespace kestova::server
