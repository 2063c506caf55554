/*
 * Keeps template records as JSON in one bucket of the system database and decodes template files
 * sent in from outside. The Describe tables link struct fields to JSON member names, and lib's
 * JSON functions work from them. TemplateList and TemplateExists run their own read through
 * viewOperation and pass the result out through captured locals, while the other reads, writes and
 * deletes go through shared item helpers. Saving with saveTemplate stamps the update time first;
 * TemplateSave stores the record just as it is given.
 */
#include "server/catalogues/templates/template_store.h"

#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

const lib::RecordInfo& tTemplate::Describe() {
  using Self = tTemplate;
  // Built on the first call and then shared, so the returned reference stays valid. The quoted
  // names are the keys in stored records: renaming one changes how existing records are read.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tTemplate")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Format, "format", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(Content, "content", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& tTemplateMetadata::Describe() {
  using Self = tTemplateMetadata;
  // TemplateList leaves UsageCount at 0 and UsageDetails empty, so a caller that wants them in a
  // reply must fill them in afterwards.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tTemplateMetadata")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Format, "format", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .KESTOVA_FIELD(UsageCount, "usageCount", kAlways)
                                          .KESTOVA_FIELD(UsageDetails, "usageDetails", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& tTemplateFile::Describe() {
  using Self = tTemplateFile;
  // "exported_at" is spelt with an underscore, unlike "createdAt" above, and must stay equal to
  // the name that ParseTemplateFile removes.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tTemplateFile")
                                          .KESTOVA_FIELD(Version, "version", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(Format, "format", kAlways)
                                          .KESTOVA_FIELD(Content, "content", kAlways)
                                          .KESTOVA_FIELD(ExportedAt, "exported_at", kAlways)
                                          .Build();
  return info;
}

lib::Result<tTemplateFile> ParseTemplateFile(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  // This check has to come before as_object() below, which needs an object: a file holding just []
  // or 1 ends here.
  if (!v->is_object()) return lib::Error("template file is not a JSON object");
  // Dropped before decoding, so that a value of any kind in this member cannot fail the file;
  // ExportedAt keeps its default. Case is ignored, so "Exported_At" goes as well.
  std::erase_if(v->as_object(), [](const json::Value::Member& m) { return lib::EqualFoldAscii(m.first, "exported_at"); });
  tTemplateFile file;
  if (lib::Status st = lib::FromValue(*v, file); !st.ok()) return st.error();
  return file;
}

lib::Result<tTemplate> TemplateGet(const tSystemDatabase& db, std::string_view id) {
  return viewItem<tTemplate>(db, kTemplatesBucket, id, "template");
}

lib::Result<std::vector<tTemplateMetadata>> TemplateList(const tSystemDatabase& db) {
  std::vector<tTemplateMetadata> list;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    // Starts from empty inside the callback, so that running it again could not leave entries
    // twice.
    list.clear();
    auto bucket = getBucket(txn, kTemplatesBucket);
    if (!bucket.ok()) return {};  // no bucket: no templates
    return bucket->ForEach([&](std::string_view, std::string_view value) -> lib::Status {
      tTemplate t;
      if (lib::Status dec = lib::FromJSON(value, t); !dec.ok()) return dec;
      // The ID comes from the record itself, not from the bucket key, which is ignored here.
      // Content is decoded with the rest and then dropped with t.
      list.push_back({.ID = std::move(t.ID),
                      .Name = std::move(t.Name),
                      .Format = std::move(t.Format),
                      .Description = std::move(t.Description),
                      .CreatedAt = t.CreatedAt,
                      .UpdatedAt = t.UpdatedAt});
      return {};
    });
  });
  if (!st.ok()) return st.error();
  return list;
}

// The key is t.ID, so saving after a change of ID adds a second record and leaves the one under
// the old id in place.
lib::Status TemplateSave(tSystemDatabase& db, const tTemplate& t) { return updateItem(db, kTemplatesBucket, t.ID, t); }

lib::Status TemplateDelete(tSystemDatabase& db, std::string_view id) { return deleteItem(db, kTemplatesBucket, id); }

// A false answer means either "not stored" or "could not be read"; a caller that must tell them
// apart needs TemplateGet. The logger may be null.
bool TemplateExists(const tSystemDatabase& db, std::string_view id, logging::Logger* logger) {
  bool found = false;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kTemplatesBucket);
    // Unlike in TemplateList, a missing bucket counts as an error here and is logged.
    if (!bucket.ok()) return bucket.error();
    auto value = bucket->Get(id);
    if (!value.ok()) return value.error();
    found = value->has_value();
    return {};
  });
  if (!st.ok()) {
    if (logger != nullptr) logger->Errorf("TemplateExists: database error: %v", st.error());
    return false;
  }
  return found;
}

lib::Status saveTemplate(tSystemDatabase& db, tTemplate& t, const lib::Clock& clock) {
  // The caller's object is changed before the save, so it keeps the new time even when saving
  // fails. CreatedAt is left alone and is the caller's to set.
  t.UpdatedAt = clock.Now();
  return TemplateSave(db, t);
}

}  // namespace kestova::server
