// Paths inside the source and build trees of the running test program.
//
// Test programs get such paths at compile time relative to the tree they lie
// in, never absolute, so that the compiler cache serves every checkout of the
// machine alike (a fresh clone would otherwise compile those units anew):
//
//   target_compile_definitions(t PRIVATE
//     DATA="server/x/testdata"                                  # source tree
//     TOOL="$<PATH:RELATIVE_PATH,$<TARGET_FILE:tool>,${PROJECT_BINARY_DIR}>")
//   testutil::ReadFile(testutil::SourcePath(DATA "/a.json"));
//   testutil::Process p({testutil::BuildPath(TOOL)}, ...);
#pragma once

#include <string>
#include <string_view>

namespace kestova::testutil {

// The build folder of the running program: the nearest folder above it that
// holds CMakeCache.txt. Aborts the program when there is none.
const std::string& BuildRoot();
// The source folder that build was configured from.
const std::string& SourceRoot();
// relative, resolved against the source and the build folder.
std::string SourcePath(std::string_view relative);
std::string BuildPath(std::string_view relative);

}  // namespace kestova::testutil
