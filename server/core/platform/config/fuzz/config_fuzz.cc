// Any bytes as "config.json" of a data folder (a temporary one, made once
// per process) through the configuration's Load: an error or a
// configuration, never a crash. A configuration that loads saves, and what
// it saved loads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmake/fuzz_temp_dir.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  fuzz::WriteTempFile("config.json", data, size);
  server::tConfig cfg;
  cfg.env = testing::TestConfigEnvironment(fuzz::TempDir());
  if (!cfg.Load().ok()) return 0;
  for (const server::tConfigGroup& g : cfg.groups) (void)cfg.getGroupByUUID(g.uuid);
  (void)cfg.GetRSAKeyBits();
  (void)cfg.GetUploadSizeBytes("portrait");

  if (lib::Status st = cfg.Save(); !st.ok()) {
    std::fprintf(stderr, "a loaded configuration does not save: %s\n", st.error().message().c_str());
    std::abort();
  }
  server::tConfig again;
  again.env = testing::TestConfigEnvironment(fuzz::TempDir());
  if (lib::Status st = again.Load(); !st.ok()) {
    std::fprintf(stderr, "a saved configuration does not load: %s\n", st.error().message().c_str());
    std::abort();
  }
  return 0;
}
