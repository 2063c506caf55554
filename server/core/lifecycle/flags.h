// The server's command line: flags with a leading dash (one or two), a
// value after "=" or as the next argument for `-service`, and switches that
// also take "=true" or "=false". Parsing stops at the first argument that is
// no flag, and after "--".
//
//   auto flags = server::ParseCommandLine({"-service", "install", "-debug"});
//   if (!flags.ok()) {
//     if (lib::Is(flags.error(), server::ErrHelp())) ... usage, exit 0
//     ... flags.error().message(), usage, exit 2
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::server {

struct CommandLine {
  std::string service;  // install, uninstall, start, stop, restart (others fail later)
  bool conlog = false;
  bool debug = false;
  bool firstrun = false;
};

// "-h" or "-help" was given: "flag: help requested".
const lib::Error& ErrHelp();

// `args` are the arguments after the program's name. Errors: "flag provided
// but not defined: -%s", "flag needs an argument: -%s", "bad flag syntax:
// %s", "invalid boolean value %q for -%s: parse error", or ErrHelp().
lib::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag with its usage text.
std::string UsageText(std::string_view program_name);

}  // namespace kestova::server
