// The server's command line, read by the flag parser of modules/servicectl
// against the server's flag table.
//
//   auto flags = server::ParseCommandLine({"-service", "install", "-debug"});
//   if (!flags.ok()) {
//     if (lib::Is(flags.error(), server::ErrHelp())) ... usage, exit 0
//     ... flags.error().message(), usage, exit 2
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "servicectl/flags.h"

namespace kestova::server {

struct CommandLine {
  std::string service;  // install, uninstall, start, stop, restart (others fail later)
  bool conlog = false;
  bool debug = false;
  bool firstrun = false;
};

// The server's flags.
std::span<const servicectl::FlagSpec> ServerFlags();

using servicectl::ErrHelp;

// `args` are the arguments after the program's name; the errors of
// servicectl::ParseFlags.
lib::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag with its usage text.
std::string UsageText(std::string_view program_name);

}  // namespace kestova::server
