// A program's command line, read against its own table of flags: flags with
// a leading dash (one or two), a text flag's value after "=" or as the next
// argument, and switches that also take "=true" or "=false". Parsing stops at
// the first argument that is no flag, and after "--".
//
//   constexpr servicectl::FlagSpec kFlags[] = {
//       {"service", "System service control (install, ...)", servicectl::FlagKind::kText},
//       {"debug", "Temporarily force debug log level ...", servicectl::FlagKind::kSwitch},
//   };
//   auto flags = servicectl::ParseFlags(kFlags, args);
//   if (!flags.ok()) return servicectl::ReportFlagError(program_name, kFlags, flags.error());  // 0 or 2
//   if (flags->Switch("debug")) ...
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::servicectl {

enum class FlagKind { kSwitch, kText };

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  FlagKind kind = FlagKind::kSwitch;
};

// The values given on one command line; flags not given are absent.
struct ParsedFlags {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> switches;

  // The text flag's value, "" when it was not given.
  std::string Text(std::string_view name) const;
  // The switch's value, false when it was not given.
  bool Switch(std::string_view name) const;
};

// "-h" or "-help" was given (and is no flag of the table): "flag: help requested".
const lib::Error& ErrHelp();

// `args` are the arguments after the program's name. Errors: "flag provided
// but not defined: -%s", "flag needs an argument: -%s", "bad flag syntax:
// %s", "invalid boolean value %q for -%s: parse error", or ErrHelp().
lib::Result<ParsedFlags> ParseFlags(std::span<const FlagSpec> table, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag, in name order, with its usage text.
std::string UsageText(std::string_view program_name, std::span<const FlagSpec> table);

// What a program does with a failed ParseFlags: for ErrHelp the usage on
// standard error and 0; otherwise the error line, the usage and 2. Returns
// the exit code.
int ReportFlagError(std::string_view program_name, std::span<const FlagSpec> table, const lib::Error& err);

}  // namespace kestova::servicectl
