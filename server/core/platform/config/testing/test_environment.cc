/*
 * Builds an in-memory configuration environment whose outside inputs are fixed or counted, so
 * tests get repeatable values.
 */
#include "server/core/platform/config/testing/test_environment.h"

#include <memory>

#include "lib/format.h"

namespace kestova::testing {

server::ConfigEnvironmentPtr TestConfigEnvironment(const std::string& dataDir, const lib::Clock* clock,
                                                   logging::Logger* logger, std::string hostName) {
  auto env = std::make_shared<server::ConfigEnvironment>();
  env->data_dir = dataDir;
  env->clock = clock;
  env->logger = logger;
  env->host_name = [hostName] { return hostName; };
  // The count lives on the heap, so copies of the callback go on numbering together; the first
  // UUID ends in 000000000001, the second in 000000000002.
  auto counter = std::make_shared<int>(0);
  env->new_uuid = [counter]() -> lib::Result<std::string> {
    return lib::Sprintf("abcdef00-0000-4000-8000-%012d", ++*counter);
  };
  env->machine_guid = [] { return std::string(); };
  env->initial_password_hash = "$2b$10$initialhashinitialhashinitialhashinitialhashinitial";
  return env;
}

}  // namespace kestova::testing
