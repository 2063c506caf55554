/*
 * Keeps one table of flags and hands it to the servicectl parser both for reading the arguments
 * and for the usage text, so the two cannot disagree; ParseCommandLine then copies the values by
 * name into a CommandLine.
 */
#include "server/core/lifecycle/flags.h"

namespace kestova::server {

namespace {

using servicectl::FlagKind;

constexpr servicectl::FlagSpec kFlags[] = {
    {"conlog", "Enable colorful console log output", FlagKind::kSwitch},
    {"debug", "Temporarily force debug log level regardless of configuration", FlagKind::kSwitch},
    {"firstrun", "Force first-time initialization (regenerate certificates and configuration)", FlagKind::kSwitch},
    {"service", "System service control (install, uninstall, start, stop, restart, pause, continue)",
     FlagKind::kText},
};

}  // namespace

std::span<const servicectl::FlagSpec> ServerFlags() { return kFlags; }

lib::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  auto parsed = servicectl::ParseFlags(kFlags, args);
  if (!parsed.ok()) return parsed.error();
  CommandLine out;
  // The names here must match those in kFlags. The service text is not checked: "pause" passes
  // through as given.
  out.service = parsed->Text("service");
  out.conlog = parsed->Switch("conlog");
  out.debug = parsed->Switch("debug");
  out.firstrun = parsed->Switch("firstrun");
  return out;
}

std::string UsageText(std::string_view program_name) { return servicectl::UsageText(program_name, kFlags); }

}  // namespace kestova::server
