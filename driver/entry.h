// The process entry of Kestova-Desktop-Driver: the command line, the
// start-up steps with their exit codes, and the crash guard around them.
//
//   int main(int argc, char** argv) {
//     return driver::RunMain(argc, argv, {.Version = "2.0.0", .BuildStamp = "..."});
//   }
//
// Exit codes: 0 after a stop (SIGINT or SIGTERM), a successful service
// action or "-h"; 2 on an unknown flag; 1 after a failed start-up step, a
// failed service action or a fault caught by the guard (which writes a
// crash folder first).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/driver.h"

namespace kestova::driver {

struct EntryOptions {
  std::string Version;     // "" reads as "dev"
  std::string BuildStamp;  // RFC 3339
  FolderRule Folder;       // the production rule unless a test sets another
  // The seams; each empty one gets its stand-in.
  std::function<devices::ManagerPtr()> NewManager;
  std::function<std::unique_ptr<ServerLink>()> NewServerLink;
};

int RunMain(int argc, char** argv, EntryOptions opts = {});

}  // namespace kestova::driver
