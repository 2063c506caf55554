// Kestova-Desktop: the operator's program, one per user session.
#include "desktop/entry.h"
#include "desktop/shell.h"
#include "sslutil/sslutil.h"

int main(int argc, char** argv) {
  kestova::sslutil::InitWithoutExitCleanup();
  return kestova::desktop::RunMain(argc, argv, {.RunToolkit = kestova::desktop::RunToolkitApp});
}
