// The ".kstspecimen" file: one specimen without its uuid and times, as one
// JSON object on one line with its keys in alphabetical order.
//
//   auto text = server::SpecimenFileText(specimen, clock.Now());
//   auto file = server::ParseSpecimenFile(text);   // the decoder's error for anything else
//   if (file->Version != server::kSpecimenFileVersion) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/catalogues/specimens/specimen.h"

namespace kestova::server {

inline constexpr std::string_view kSpecimenFileVersion = "1.0";
inline constexpr std::string_view kSpecimenFileExtension = ".kstspecimen";

struct SpecimenFile {
  std::string Description;  // written also when empty
  std::optional<std::vector<tSpecimenDocument>> Documents;
  bool Enabled = false;
  std::string ExportedAt;  // RFC 3339 in whole seconds; read and ignored
  std::string Name;
  tSpecimenPerson Person;
  std::string Version;

  static const lib::RecordInfo& Describe();
};

// The file of a specimen exported at `exportedAt`.
lib::Result<std::string> SpecimenFileText(const tDatabaseSpecimen& specimen, const lib::Time& exportedAt);
// The keys of the file (letter case ignored when no key matches exactly);
// other keys are ignored. The version is not checked here.
lib::Result<SpecimenFile> ParseSpecimenFile(std::string_view text);

}  // namespace kestova::server
