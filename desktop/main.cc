// Kestova-Desktop: the operator's program, one per user session.
#include "desktop/entry.h"
#include "desktop/shell.h"

int main(int argc, char** argv) {
  return kestova::desktop::RunMain(argc, argv, {.RunToolkit = kestova::desktop::RunToolkitApp});
}
