// The desktop's entry with a shell that faults on main's path.
#include <stdexcept>

#include "desktop/entry.h"

int main(int argc, char** argv) {
  kestova::desktop::EntryOptions opts;
  opts.NewShell = [](kestova::desktop::App&) -> std::unique_ptr<kestova::desktop::Shell> {
    throw std::runtime_error("probe fault on the main task");
  };
  return kestova::desktop::RunMain(argc, argv, std::move(opts));
}
