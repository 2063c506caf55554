// Sanctions list files made for the tests and benchmarks, in the list's
// shape: a default namespace on <export>, one <sanctionEntity> per entry.
#pragma once

#include <string>

namespace kestova::server::sanctions_testing {

// The file's head up to and including the <export ...> start tag.
std::string ListHead(const std::string& generationDate = "2024-03-01T10:00:00.000+01:00");
inline constexpr const char* kListTail = "</export>\n";

// A list of `persons` persons (every tenth an enterprise besides), each with
// a Latin, a Cyrillic and a Chinese alias, a birth date, a citizenship and a
// passport number: person i is "Person<i> Surname<i>", born 1950 + i % 50,
// passport "P<i>".
std::string GeneratedList(int persons);

}  // namespace kestova::server::sanctions_testing
