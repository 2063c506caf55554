// The driver's entry with a device manager whose creation faults: a fault
// on main's own path, for the test of the crash guard.
#include <stdexcept>

#include "driver/entry.h"

int main(int argc, char** argv) {
  kestova::driver::EntryOptions opts;
  opts.Version = "2.0.0";
  opts.NewManager = []() -> kestova::driver::devices::ManagerPtr {
    throw std::runtime_error("device manager probe fault");
  };
  return kestova::driver::RunMain(argc, argv, std::move(opts));
}
