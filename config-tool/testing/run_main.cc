// The tool on the data folder given as its one argument.
#include <cstdio>

#include "config-tool/window.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  return kestova::configtool::Run(argv[1]);
}
