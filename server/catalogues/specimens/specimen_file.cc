/*
 * Converts between a stored specimen and the text of its export file: one function copies the
 * shared fields into a SpecimenFile and encodes it, the other decodes text into one, and both rely
 * on the same field table.
 */
#include "server/catalogues/specimens/specimen_file.h"

#include "lib/record_builder.h"

namespace kestova::server {

// Keys are written in the order listed here, so a new field has to go in at its alphabetical place
// to keep the file's order.
const lib::RecordInfo& SpecimenFile::Describe() {
  using Self = SpecimenFile;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SpecimenFile")
      .KESTOVA_FIELD(Description, "description", kAlways)
      .KESTOVA_FIELD(Documents, "documents", kAlways)
      .KESTOVA_FIELD(Enabled, "enabled", kAlways)
      .KESTOVA_FIELD(ExportedAt, "exported_at", kAlways)
      .KESTOVA_FIELD(Name, "name", kAlways)
      .KESTOVA_FIELD(Person, "person", kAlways)
      .KESTOVA_FIELD(Version, "version", kAlways)
      .Build();
  return info;
}

lib::Result<std::string> SpecimenFileText(const tDatabaseSpecimen& specimen, const lib::Time& exportedAt) {
  SpecimenFile f;
  f.Description = specimen.Description;
  f.Documents = specimen.Documents;
  f.Enabled = specimen.Enabled;
  f.ExportedAt = lib::FormatRFC3339(exportedAt);
  f.Name = specimen.Name;
  f.Person = specimen.Person;
  f.Version = std::string(kSpecimenFileVersion);
  return lib::ToJSON(f);
}

lib::Result<SpecimenFile> ParseSpecimenFile(std::string_view text) {
  SpecimenFile f;
  if (auto st = lib::FromJSON(text, f); !st.ok()) return st.error();
  return f;
}

}  // namespace kestova::server
