// Output templates in the "templates" bucket of the system database, one
// record per template keyed by its id.
//
//   auto list = server::TemplateList(db);               // key order, usage fields empty
//   auto t = server::TemplateGet(db, id);               // "template <id> not found"
//   t->Content = "{{.TransactionInfo.ID}}";
//   if (auto st = server::saveTemplate(db, *t, clock); !st.ok()) ...   // sets UpdatedAt
//
// Each operation is one transaction of the system database; nothing is
// cached. Errors: the database's availability error, "bucket templates does
// not exist", decoding errors of a damaged record, or the store's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class tSystemDatabase;

struct tTemplate {
  std::string ID;
  std::string Name;
  std::string Format;
  std::string Description;
  std::string Content;
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  static const lib::RecordInfo& Describe();
};

// A list entry: the record without its content, with its use by the groups.
struct tTemplateMetadata {
  std::string ID;
  std::string Name;
  std::string Format;
  std::string Description;
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  std::int64_t UsageCount = 0;
  std::vector<std::string> UsageDetails;
  static const lib::RecordInfo& Describe();
};

// A ".ksttemplate" file: "version" ("1.0" when written), "name",
// "description", "format", "content", "exported_at" (whole seconds).
struct tTemplateFile {
  std::string Version;
  std::string Name;
  std::string Description;
  std::string Format;
  std::string Content;
  lib::Time ExportedAt;
  static const lib::RecordInfo& Describe();
};

// Decodes a template file; "exported_at" is not read back. Errors: the JSON
// reader's, "template file is not a JSON object", a member of the wrong kind.
lib::Result<tTemplateFile> ParseTemplateFile(std::string_view text);

lib::Result<tTemplate> TemplateGet(const tSystemDatabase& db, std::string_view id);
// Every record in key order (byte order of the ids); a missing bucket is an
// empty list, one record that does not decode fails the whole list.
lib::Result<std::vector<tTemplateMetadata>> TemplateList(const tSystemDatabase& db);
// Writes the record under its id, replacing a stored one.
lib::Status TemplateSave(tSystemDatabase& db, const tTemplate& t);
// Removes the record; an id that is not stored is no error.
lib::Status TemplateDelete(tSystemDatabase& db, std::string_view id);
// Whether the id is stored; a database failure is logged and answers false.
bool TemplateExists(const tSystemDatabase& db, std::string_view id, logging::Logger* logger);
// Sets UpdatedAt to now and saves as TemplateSave does.
lib::Status saveTemplate(tSystemDatabase& db, tTemplate& t, const lib::Clock& clock);

}  // namespace kestova::server
