// A configuration environment for tests: loading and saving in a temporary
// data folder with a fixed host name, numbered UUIDs and no machine GUID.
//
//   testutil::TempDir dir;
//   tConfig cfg;
//   cfg.env = testing::TestConfigEnvironment(dir.path(), &clock, logger);
//   testutil::WriteFile(dir.Path("config.json"), R"({"groups": [...]})");
//   ASSERT_TRUE(cfg.Load().ok());
#pragma once

#include <string>

#include "server/core/platform/config/config.h"

namespace kestova::testing {

// UUIDs are "abcdef00-0000-4000-8000-<12-digit counter>", counted per
// environment from 1.
server::ConfigEnvironmentPtr TestConfigEnvironment(const std::string& dataDir, const lib::Clock* clock = nullptr,
                                                   logging::Logger* logger = nullptr,
                                                   std::string hostName = "srv-1");

}  // namespace kestova::testing
