// ZIP archives made in memory, for the tests and benchmarks of archive readers.
//
//   std::string zip = zipfile_testing::MakeZip({{"OP.csv", "AB123456;N\n"}});
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestova::zipfile_testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A deflated ZIP with these entries, in this order; a name ending in "/" is a folder.
std::string MakeZip(const Entries& entries);
// The same written to `path`.
void WriteZip(const std::string& path, const Entries& entries);

}  // namespace kestova::zipfile_testing
