/*
 * Turns the text of "stat", "self/stat" and "self/statm" under a root folder into CPU, memory and
 * processor figures, and glibc's allocator state into heap figures. ProcReader yields the
 * machine's figures and opens the ProcessHandle, which reads its files anew at each call. The
 * helpers cut the text into lines and fields as views, parse numbers strictly and hand errors up
 * as a Result. The one state kept between calls is the previous busy and total ticks, so
 * MachineCPUPercent measures between two readings while CPUPercent covers the process's whole
 * life.
 */
#include "server/operations/metrics/proc_reader.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::server::metrics {

namespace {

constexpr std::size_t kProcFileLimit = 1 << 20;

// The whole of s must be digits: from_chars takes no sign or leading blank for an unsigned type,
// the check of end refuses "12x", and an empty or overflowing number sets ec.
lib::Result<std::uint64_t> Number(std::string_view s, std::string_view what) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return lib::Errorf("invalid %s %q", what, s);
  return v;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    // Ends at the first newline, so a whole file may be passed when only its first line counts.
    // Without the break, i would stay on the newline, which neither inner loop passes, and the
    // outer loop would not end.
    if (j < line.size() && line[j] == '\n') break;
    i = j;
  }
  return out;
}

// The lines of a file, each without its newline.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

double TicksPerSecond() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

std::uint64_t PageSize() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
}

// The fields of "<root>/self/stat" from the state on (field 3), read past
// the last ')' since the command name may hold blanks and parentheses.
lib::Result<std::vector<std::string>> SelfStat(const std::string& root) {
  auto text = lib::ReadFile(root + "/self/stat", kProcFileLimit);
  if (!text.ok()) return text.error();
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return lib::Error("invalid process stat");
  std::vector<std::string> out;
  // Copied into strings since the views point into text, which goes away on return.
  for (std::string_view f : Fields(std::string_view(*text).substr(close + 1))) out.emplace_back(f);
  // The start time, the last field used, sits at index 19, so 20 fields are the least.
  if (out.size() < 20) return lib::Error("invalid process stat");
  return out;
}

// The process's CPU ticks in user and kernel mode and its start in ticks
// after boot (fields 14, 15 and 22).
struct Ticks {
  std::uint64_t user = 0, system = 0, start = 0;
};
lib::Result<Ticks> SelfTicks(const std::string& root) {
  auto f = SelfStat(root);
  if (!f.ok()) return f.error();
  // An index is the field number less 3: fields 14, 15 and 22 become 11, 12 and 19.
  Ticks t;
  for (auto [index, what, out] : {std::tuple{11, "user time", &t.user}, std::tuple{12, "system time", &t.system},
                                  std::tuple{19, "start time", &t.start}}) {
    auto n = Number((*f)[index], what);
    if (!n.ok()) return n.error();
    *out = *n;
  }
  return t;
}

// Seconds since 1970 at which the machine booted ("btime" of "<root>/stat").
lib::Result<std::uint64_t> BootTime(const std::string& root) {
  auto text = lib::ReadFile(root + "/stat", kProcFileLimit);
  if (!text.ok()) return text.error();
  for (std::string_view line : Lines(*text)) {
    auto f = Fields(line);
    if (f.size() == 2 && f[0] == "btime") return Number(f[1], "boot time");
  }
  return lib::Error("boot time not found");
}

}  // namespace

lib::Result<CPUTimes> ProcessHandle::Times() const {
  auto t = SelfTicks(root_);
  if (!t.ok()) return t.error();
  const double tps = TicksPerSecond();
  return CPUTimes{static_cast<double>(t->user) / tps, static_cast<double>(t->system) / tps};
}

lib::Result<double> ProcessHandle::CPUPercent() const {
  auto t = SelfTicks(root_);
  if (!t.ok()) return t.error();
  auto boot = BootTime(root_);
  if (!boot.ok()) return boot.error();
  const double tps = TicksPerSecond();
  const double started = static_cast<double>(*boot) + static_cast<double>(t->start) / tps;
  const lib::Time now = clock_->Now();
  const double elapsed = static_cast<double>(now.Unix()) + now.Nanosecond() / 1e9 - started;
  // Also covers a clock set back to before the start, which would give a negative percentage.
  if (elapsed <= 0) return 0.0;
  return static_cast<double>(t->user + t->system) / tps / elapsed * 100.0;
}

lib::Result<ProcessMemory> ProcessHandle::Memory() const {
  auto text = lib::ReadFile(root_ + "/self/statm", kProcFileLimit);
  if (!text.ok()) return text.error();
  auto f = Fields(*text);
  if (f.size() < 2) return lib::Error("invalid process statm");
  auto size = Number(f[0], "virtual size");
  if (!size.ok()) return size.error();
  auto resident = Number(f[1], "resident size");
  if (!resident.ok()) return resident.error();
  const std::uint64_t page = PageSize();
  // statm counts in pages and names the virtual size first, while ProcessMemory begins with rss.
  return ProcessMemory{*resident * page, *size * page};
}

lib::Result<double> ProcReader::MachineCPUPercent() {
  auto text = lib::ReadFile(root_ + "/stat", kProcFileLimit);
  if (!text.ok()) return text.error();
  for (std::string_view line : Lines(*text)) {
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is part of user)
    if (f.size() < 9) return lib::Error("invalid cpu line");
    std::uint64_t t[8];
    for (int i = 0; i < 8; ++i) {
      auto n = Number(f[i + 1], "cpu time");
      if (!n.ok()) return n.error();
      t[i] = *n;
    }
    std::uint64_t total = 0;
    for (std::uint64_t v : t) total += v;
    const std::uint64_t busy = total - t[3] - t[4];
    double percent = 0;
    if (busy_ && total_) {
      // These two tests keep the unsigned subtractions below from wrapping and the divisor from
      // being 0. Busy comes first, so a reading in which nothing moved gives 0, not 100. Going
      // from 200 busy of 1000 to 300 of 1250 passes both and gives 100 / 250 = 40.
      if (busy <= *busy_) {
        percent = 0;
      } else if (total <= *total_) {
        percent = 100;
      } else {
        percent = static_cast<double>(busy - *busy_) / static_cast<double>(total - *total_) * 100.0;
        if (percent > 100) percent = 100;
      }
    }
    // Reached only when the whole line was parsed, so a failed reading leaves the old mark and the
    // next good one spans both periods.
    busy_ = busy;
    total_ = total;
    return percent;
  }
  return lib::Error("cpu line not found");
}

std::optional<ProcessHandle> ProcReader::OpenSelf() const {
  if (!SelfStat(root_).ok()) return std::nullopt;
  return ProcessHandle(root_, *clock_);
}

int ProcReader::LogicalProcessors() const {
  int n = 0;
  if (auto text = lib::ReadFile(root_ + "/stat", kProcFileLimit); text.ok()) {
    for (std::string_view line : Lines(*text)) {
      // "cpu0" counts, the summary line "cpu" does not.
      if (line.size() > 3 && lib::StartsWith(line, "cpu") && line[3] >= '0' && line[3] <= '9') ++n;
    }
  }
  // hardware_concurrency may itself return 0, hence the floor of 1 below.
  if (n == 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

HeapFigures ReadHeapFigures() {
  const struct mallinfo2 mi = ::mallinfo2();
  HeapFigures h;
  // Mapped chunks lie outside the arena, so hblkhd is added to the heap's size here and to the
  // live bytes below.
  h.heapSys = mi.arena + mi.hblkhd;
  h.sys = h.heapSys;
  h.heapAlloc = mi.uordblks + mi.hblkhd;
  h.heapInuse = h.heapAlloc;
  h.heapIdle = mi.fordblks;
  return h;
}

}  // namespace kestova::server::metrics
