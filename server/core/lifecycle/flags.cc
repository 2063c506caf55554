#include "server/core/lifecycle/flags.h"

#include <optional>

#include "lib/format.h"

namespace kestova::server {

namespace {

struct FlagInfo {
  std::string_view name;
  std::string_view usage;
  bool takes_value;  // a text flag; the others are switches
};

// In name order, as the usage text lists them.
constexpr FlagInfo kFlags[] = {
    {"conlog", "Enable colorful console log output", false},
    {"debug", "Temporarily force debug log level regardless of configuration", false},
    {"firstrun", "Force first-time initialization (regenerate certificates and configuration)", false},
    {"service", "System service control (install, uninstall, start, stop, restart, pause, continue)", true},
};

const FlagInfo* FindFlag(std::string_view name) {
  for (const FlagInfo& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

const lib::Error& ErrHelp() {
  static const lib::Error err("flag: help requested");
  return err;
}

lib::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" and plain words end the flags
    std::string_view body = arg;
    body.remove_prefix(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--"
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') return lib::Errorf("bad flag syntax: %s", arg);

    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const FlagInfo* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return ErrHelp();
      return lib::Errorf("flag provided but not defined: -%s", name);
    }
    if (flag->takes_value) {
      if (!value) {
        if (i + 1 >= args.size()) return lib::Errorf("flag needs an argument: -%s", name);
        value = args[++i];
      }
      out.service = *value;
      continue;
    }
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) return lib::Errorf("invalid boolean value %q for -%s: parse error", *value, name);
      on = *parsed;
    }
    if (name == "conlog") out.conlog = on;
    if (name == "debug") out.debug = on;
    if (name == "firstrun") out.firstrun = on;
  }
  return out;
}

std::string UsageText(std::string_view program_name) {
  std::string text = lib::Sprintf("Usage of %s:\n", program_name);
  for (const FlagInfo& f : kFlags) {
    text += "  -";
    text += f.name;
    if (f.takes_value) text += " string";
    text += "\n    \t";
    text += f.usage;
    text += "\n";
  }
  return text;
}

}  // namespace kestova::server
