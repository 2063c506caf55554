/*
 * Turns the "key: value" text files under a proc root into memory figures and a thread count. Each
 * reader loads its file anew and picks lines by key through one shared parser. Figures a result
 * depends on give an error when missing, while the others fall back to 0.
 */
#include "server/operations/diagnostics/system.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::server::diagnostics {

namespace {

// The number after "<key>:" of a "key: value [kB]" file, times 1024 with kB.
std::optional<std::uint64_t> Field(std::string_view text, std::string_view key) {
  for (const std::string& line : lib::Split(text, "\n")) {
    std::string_view l = line;
    // The colon must follow the key directly, so a longer key with the same beginning does not
    // match. The size test has to precede the index.
    if (!lib::StartsWith(l, key) || l.size() <= key.size() || l[key.size()] != ':') continue;
    std::string_view rest = lib::TrimSpace(l.substr(key.size() + 1));
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    std::string_view unit = lib::TrimSpace(rest.substr(static_cast<std::size_t>(end - rest.data())));
    // "16384 kB" gives 16777216; a plain "12" stays 12.
    return unit == "kB" ? v * 1024 : v;
  }
  return std::nullopt;
}

}  // namespace

lib::Result<SystemMemory> ReadSystemMemory(const std::string& proc_root) {
  auto text = lib::ReadFile(proc_root + "/meminfo", 1 << 20);
  if (!text.ok()) return text.error();
  auto total = Field(*text, "MemTotal");
  // Zero is refused too, since the total is the divisor below.
  if (!total || *total == 0) return lib::Error("MemTotal not found");
  auto available = Field(*text, "MemAvailable");
  if (!available) return lib::Error("MemAvailable not found");
  SystemMemory m;
  m.total = *total;
  // Capped at the total so that the unsigned subtraction for `used` cannot wrap.
  m.available = std::min(*available, *total);
  m.free = Field(*text, "MemFree").value_or(0);
  m.used = m.total - m.available;
  // 8 GiB in total with 6 GiB available gives 25.0.
  m.usedPercent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

lib::Result<std::int64_t> ReadThreadCount(const std::string& proc_root) {
  auto text = lib::ReadFile(proc_root + "/self/status", 1 << 20);
  if (!text.ok()) return text.error();
  auto n = Field(*text, "Threads");
  if (!n) return lib::Error("Threads not found");
  return static_cast<std::int64_t>(*n);
}

lib::Result<ProcessMemoryDetail> ReadProcessMemoryDetail(const std::string& proc_root) {
  auto text = lib::ReadFile(proc_root + "/self/status", 1 << 20);
  if (!text.ok()) return text.error();
  ProcessMemoryDetail d;
  // A missing or unreadable figure becomes 0; only a failed file read is an error.
  d.data = Field(*text, "VmData").value_or(0);
  d.stack = Field(*text, "VmStk").value_or(0);
  d.locked = Field(*text, "VmLck").value_or(0);
  d.swap = Field(*text, "VmSwap").value_or(0);
  return d;
}

std::int64_t ProcessTaskCount(const std::string& proc_root) {
  auto n = ReadThreadCount(proc_root);
  // A failed read also yields 1, so callers have no error to handle.
  return n.ok() && *n > 1 ? *n : 1;
}

}  // namespace kestova::server::diagnostics
