// Kestova-Desktop-Driver: the workstation's peripheral driver.
#include "driver/entry.h"
#include "sslutil/sslutil.h"

#ifndef KESTOVA_DRIVER_VERSION
// An empty fallback for builds that define no version; a value from the build wins.
#define KESTOVA_DRIVER_VERSION ""
#endif
#ifndef KESTOVA_DRIVER_BUILD_STAMP
#define KESTOVA_DRIVER_BUILD_STAMP ""
#endif

int main(int argc, char** argv) {
  // Comes first, before RunMain starts anything that might use sslutil.
  kestova::sslutil::InitWithoutExitCleanup();
  return kestova::driver::RunMain(argc, argv,
                                  {.Version = KESTOVA_DRIVER_VERSION, .BuildStamp = KESTOVA_DRIVER_BUILD_STAMP});
}
