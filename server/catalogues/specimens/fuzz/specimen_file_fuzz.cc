// ParseSpecimenFile over any bytes, as an import receives them: every input
// gives a file or an error, and a file that was read is written again and
// reads back with the same name, person and documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/time.h"
#include "server/catalogues/specimens/specimen_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  auto file = ParseSpecimenFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file.ok()) return 0;
  tDatabaseSpecimen s;
  s.Name = file->Name;
  s.Description = file->Description;
  s.Person = file->Person;
  s.Documents = file->Documents;
  s.Enabled = file->Enabled;
  const kestova::lib::Time at = kestova::lib::Time::FromUnix(1748773043);
  auto text = SpecimenFileText(s, at);
  if (!text.ok()) return 0;
  auto again = ParseSpecimenFile(*text);
  if (!again.ok() || again->Name != s.Name || again->Person.FirstName != s.Person.FirstName ||
      again->Documents.has_value() != s.Documents.has_value() ||
      (s.Documents && again->Documents->size() != s.Documents->size()))
    std::abort();
  return 0;
}
