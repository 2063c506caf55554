/*
 * Turns an argument list into two maps, one for text flags and one for switches, by looking each
 * flag up in the caller's table. The first error ends parsing and is returned in place of the
 * values. ReportFlagError then turns that error into output and an exit code, with the usage text
 * built from the same table.
 */
#include "servicectl/flags.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "lib/format.h"

namespace kestova::servicectl {

namespace {

const FlagSpec* FindFlag(std::span<const FlagSpec> table, std::string_view name) {
  for (const FlagSpec& f : table) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Only these spellings count: "yes", "tRUE" and the empty value of "-debug=" give nullopt, which
// ParseFlags reports as an error.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string ParsedFlags::Text(std::string_view name) const {
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

bool ParsedFlags::Switch(std::string_view name) const {
  auto it = switches.find(name);
  return it != switches.end() && it->second;
}

const lib::Error& ErrHelp() {
  static const lib::Error err("flag: help requested");
  return err;
}

// A repeated flag overwrites its earlier value, so the last one wins.
lib::Result<ParsedFlags> ParseFlags(std::span<const FlagSpec> table, const std::vector<std::string>& args) {
  ParsedFlags out;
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
    // Splits at the first "=" only: "-service=a=b" gives the value "a=b", and "-service=" gives an
    // empty value that still counts as given.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const FlagSpec* flag = FindFlag(table, name);
    if (flag == nullptr) {
      // Checked after the table, so a program can define its own "h" or "help".
      if (name == "h" || name == "help") return ErrHelp();
      return lib::Errorf("flag provided but not defined: -%s", name);
    }
    if (flag->kind == FlagKind::kText) {
      if (!value) {
        if (i + 1 >= args.size()) return lib::Errorf("flag needs an argument: -%s", name);
        // The next argument is taken even if it starts with a dash: "-service -debug" sets service
        // to "-debug". Moving i keeps it from being read again as a flag.
        value = args[++i];
      }
      out.texts[std::string(name)] = *value;
      continue;
    }
    // A switch never takes the next argument: "-debug false" turns debug on, and "false" then ends
    // the flags.
    bool on = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) return lib::Errorf("invalid boolean value %q for -%s: parse error", *value, name);
      on = *parsed;
    }
    out.switches[std::string(name)] = on;
  }
  return out;
}

std::string UsageText(std::string_view program_name, std::span<const FlagSpec> table) {
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& f : table) sorted.push_back(&f);
  // Sorts pointers, so the caller's table keeps its order.
  std::sort(sorted.begin(), sorted.end(), [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string text = lib::Sprintf("Usage of %s:\n", program_name);
  for (const FlagSpec* f : sorted) {
    text += "  -";
    text += f->name;
    if (f->kind == FlagKind::kText) text += " string";
    text += "\n    \t";
    text += f->usage;
    text += "\n";
  }
  return text;
}

int ReportFlagError(std::string_view program_name, std::span<const FlagSpec> table, const lib::Error& err) {
  int code = 0;
  // Help that was asked for is no failure: it skips the error line and keeps code 0.
  if (!lib::Is(err, ErrHelp())) {
    std::fputs((err.message() + "\n").c_str(), stderr);
    code = 2;
  }
  std::fputs(UsageText(program_name, table).c_str(), stderr);
  std::fflush(stderr);
  return code;
}

}  // namespace kestova::servicectl
