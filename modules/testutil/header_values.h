// The values of one header of a request that a loopback HTTP fake recorded.
//
//   EXPECT_THAT(testutil::HeaderValues(fake.Requests()[0], "Accept-Language"), ElementsAre("cs-CZ", "cs"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"
#include "testutil/httpfake.h"

namespace kestova::testutil {

// In the order sent; the name in any case.
inline std::vector<std::string> HeaderValues(const RecordedRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.Header) {
    if (lib::EqualFoldAscii(k, name)) out.push_back(v);
  }
  return out;
}

}  // namespace kestova::testutil
