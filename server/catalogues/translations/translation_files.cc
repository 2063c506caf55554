/*
 * Turns translation tables into CSV, JSON or YAML text and back. The two public functions at the
 * end pick a helper by format: CSV goes through ReadCSV and WriteCSV, JSON through lib's record
 * functions, and YAML through yaml-cpp, whose exceptions are caught and returned as errors. A
 * parser passes on only name, description and entries and does not judge their content, so callers
 * validate the table afterwards. CSV has no place for a name or description, so its parser makes
 * them up.
 */
#include "server/catalogues/translations/translation_files.h"

#include <yaml-cpp/yaml.h>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/text.h"
#include "lib/time.h"
#include "lib/unicode_case.h"

namespace kestova::server {
namespace {

bool NeedsQuotes(std::string_view field) {
  // An empty field is written bare, and returning here also keeps DecodeRune away from empty text.
  // Only the first character is tested for white space: " a" is quoted, "a " is not.
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  int size = 0;
  return lib::IsSpaceRune(lib::DecodeRune(field, 0, size));
}

lib::Result<TranslationTable> ParseCSV(std::string_view data) {
  auto rows = ReadCSV(data);
  if (!rows.ok()) return lib::Errorf("error reading CSV: %w", rows.error());
  // Blank lines do not count as rows, so "Key,Value" followed by empty lines is still one row and
  // is refused.
  if (rows->size() < 2) return lib::Error("CSV file must contain header and at least one entry");
  const std::vector<std::string>& header = (*rows)[0];
  // The size test guards header[1]. Further columns are allowed and ignored, so "Key,Value,Note"
  // passes; case is ignored too, but spaces around the names are not.
  if (header.size() < 2 || !lib::EqualFoldUnicode(header[0], "key") || !lib::EqualFoldUnicode(header[1], "value")) {
    return lib::Error("CSV header must be 'Key,Value'");
  }
  TranslationTable t;
  for (std::size_t i = 1; i < rows->size(); ++i) {
    const std::vector<std::string>& row = (*rows)[i];
    // row[1] exists because ReadCSV refuses a row whose width differs from the header's, and the
    // header has at least two fields.
    t.Entries.push_back({std::string(lib::TrimSpace(row[0])), std::string(lib::TrimSpace(row[1]))});
  }
  // Counts entries without the header: a file of three rows is named "Imported from CSV (2
  // entries)".
  t.Name = lib::Sprintf("Imported from CSV (%d entries)", t.Entries.size());
  t.Description = "Imported from CSV file";
  return t;
}

lib::Result<TranslationTable> ParseJSON(std::string_view data) {
  TranslationTable t;
  auto v = json::ParseFirst(data);
  lib::Status st = v.ok() ? lib::FromValue(*v, t) : lib::Status(v.error());
  if (!st.ok()) return lib::Errorf("error parsing JSON: %w", st.error());
  // Copies just these three members into a fresh table, so a UUID or time stamps in the file are
  // dropped and cannot pick out a stored table.
  return TranslationTable{.Name = std::move(t.Name), .Description = std::move(t.Description),
                          .Entries = std::move(t.Entries)};
}

// A scalar of a mapping under its exact key, "" when absent.
std::string Scalar(const YAML::Node& map, const char* key) {
  const YAML::Node n = map[key];
  // Looking up an absent key in a const node gives an undefined node, which the first test
  // catches. Null, a list or a mapping also yields "", while a plain 42 yields "42".
  if (!n || !n.IsScalar()) return "";
  return n.as<std::string>();
}

lib::Result<TranslationTable> ParseYAML(std::string_view data) {
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    TranslationTable t;
    // Empty text loads as null and gives an empty table, not an error.
    if (root.IsNull()) return t;
    if (!root.IsMap()) return lib::Error("error parsing YAML: the document is not a mapping");
    t.Name = Scalar(root, "name");
    t.Description = Scalar(root, "description");
    const YAML::Node entries = root["entries"];
    if (entries && entries.IsSequence()) {
      for (const YAML::Node& e : entries) {
        if (!e.IsMap()) return lib::Error("error parsing YAML: an entry is not a mapping");
        t.Entries.push_back({Scalar(e, "key"), Scalar(e, "value")});
      }
    } else if (entries && !entries.IsNull()) {
      // Missing or null entries mean an empty list; a scalar or a mapping in their place is an
      // error.
      return lib::Error("error parsing YAML: entries is not a sequence");
    }
    return t;
  } catch (const YAML::Exception& e) {
    return lib::Errorf("error parsing YAML: %s", e.what());
  }
}

lib::Result<std::string> ExportYAML(const TranslationTable& table) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    out << YAML::BeginMap;
    out << YAML::Key << "uuid" << YAML::Value << table.UUID;
    out << YAML::Key << "name" << YAML::Value << table.Name;
    out << YAML::Key << "description" << YAML::Value << table.Description;
    out << YAML::Key << "entries" << YAML::Value << YAML::BeginSeq;
    for (const TranslationEntry& e : table.Entries) {
      out << YAML::BeginMap << YAML::Key << "key" << YAML::Value << e.Key << YAML::Key << "value" << YAML::Value
          << e.Value << YAML::EndMap;
    }
    out << YAML::EndSeq;
    // Written for the reader of the file only: ParseYAML takes back neither the times nor the
    // uuid.
    out << YAML::Key << "createdat" << YAML::Value << lib::FormatRFC3339Nano(table.CreatedAt);
    out << YAML::Key << "updatedat" << YAML::Value << lib::FormatRFC3339Nano(table.UpdatedAt);
    out << YAML::EndMap;
    // The emitter notes a misuse in its state and ignores later output, so one check at the end
    // covers all the writes above.
    if (!out.good()) return lib::Errorf("error writing YAML: %s", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return lib::Errorf("error writing YAML: %s", e.what());
  }
}

}  // namespace

std::optional<TranslationFileFormat> TranslationFileFormatOf(std::string_view name) {
  if (name == "csv") return TranslationFileFormat::kCSV;
  if (name == "json") return TranslationFileFormat::kJSON;
  if (name == "yaml") return TranslationFileFormat::kYAML;
  return std::nullopt;
}

// Walks the text once with i as position and line as the current text line for error messages. For
// example, a,"b""c" gives the fields a and b"c. Quoted fields may span lines, so line can move on
// within one record.
lib::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view data) {
  std::vector<std::vector<std::string>> rows;
  std::size_t i = 0;
  int line = 1;
  const std::size_t n = data.size();
  while (i < n) {
    // Empty lines are skipped.
    if (data[i] == '\n') {
      ++i;
      ++line;
      continue;
    }
    if (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') {
      i += 2;
      ++line;
      continue;
    }
    const int recordLine = line;
    std::vector<std::string> row;
    bool endOfRecord = false;
    // Each pass reads one field and stops after its comma or at the line end. After a trailing
    // comma the next pass finds nothing and adds an empty field, so "a," has two fields.
    while (!endOfRecord) {
      std::string field;
      if (i < n && data[i] == '"') {
        ++i;
        for (;;) {
          // Names the line where the record began, since by now line has run on to the end of the
          // text.
          if (i >= n) return lib::Errorf("record on line %d: extraneous or missing \" in quoted-field", recordLine);
          const char c = data[i];
          if (c == '"') {
            if (i + 1 < n && data[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // A CRLF inside quotes is stored as a single "\n"; a "\r" on its own is kept.
          if (c == '\r' && i + 1 < n && data[i + 1] == '\n') {
            field += '\n';
            i += 2;
            ++line;
            continue;
          }
          if (c == '\n') ++line;
          field += c;
          ++i;
        }
        if (i < n && data[i] == ',') {
          // After the closing quote only a comma, a line end or the end of the text may follow, so
          // "a"b is refused.
          ++i;
        } else if (i >= n || data[i] == '\n' || (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n')) {
          endOfRecord = true;
        } else {
          return lib::Errorf("record on line %d: extraneous or missing \" in quoted-field", line);
        }
      } else {
        // A "\r" ends the field only when "\n" follows; otherwise it belongs to the field.
        while (i < n && data[i] != ',' && data[i] != '\n' && !(data[i] == '\r' && i + 1 < n && data[i + 1] == '\n')) {
          if (data[i] == '"') return lib::Errorf("record on line %d: bare \" in non-quoted-field", line);
          field += data[i++];
        }
        if (i < n && data[i] == ',') {
          ++i;
        } else {
          endOfRecord = true;
        }
      }
      row.push_back(std::move(field));
    }
    if (i < n) {  // the line end
      // The field loops stop on "\r" only when "\n" comes next, so stepping by 2 stays within the
      // text.
      i += data[i] == '\r' ? 2 : 1;
      ++line;
    }
    if (!rows.empty() && row.size() != rows[0].size()) {
      return lib::Errorf("record on line %d: wrong number of fields", recordLine);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string WriteCSV(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& f = row[i];
      if (!NeedsQuotes(f)) {
        out += f;
        continue;
      }
      // Inner quotes are doubled, so a"b is written as "a""b", which ReadCSV undoes.
      out += '"';
      for (char c : f) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

lib::Result<std::string> ExportTranslationFile(const TranslationTable& table, TranslationFileFormat format) {
  switch (format) {
    case TranslationFileFormat::kCSV: {
      // This header row is what ParseCSV demands on the way back.
      std::vector<std::vector<std::string>> rows{{"Key", "Value"}};
      for (const TranslationEntry& e : table.Entries) rows.push_back({e.Key, e.Value});
      return WriteCSV(rows);
    }
    case TranslationFileFormat::kJSON: return lib::ToJSON(table);
    case TranslationFileFormat::kYAML: return ExportYAML(table);
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return lib::Error("unknown format");
}

lib::Result<TranslationTable> ParseTranslationFile(std::string_view data, TranslationFileFormat format) {
  switch (format) {
    case TranslationFileFormat::kCSV: return ParseCSV(data);
    case TranslationFileFormat::kJSON: return ParseJSON(data);
    case TranslationFileFormat::kYAML: return ParseYAML(data);
  }
  return lib::Error("unknown format");
}

}  // namespace kestova::server
