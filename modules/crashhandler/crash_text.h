// The texts of a crash folder, built from plain values.
//
// Both crash paths use these builders: the ordinary one (HandlePanic, the
// terminate handler) with a std::string as output, and the fatal-signal path
// with a fixed buffer over a file descriptor. Everything here must therefore
// stay async-signal-safe: no allocation, no locks, no locale, no stdio.
// `Out` is any type with `void Put(std::string_view)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestova::crashhandler::internal {

// The local time of a crash, to the millisecond.
struct Stamp {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int millis = 0;
};

// Figures of the memory allocator; those it cannot give stay 0.
struct MemoryFigures {
  std::uint64_t alloc = 0, total_alloc = 0, sys = 0, num_gc = 0;
  std::uint64_t heap_alloc = 0, heap_sys = 0, heap_idle = 0, heap_inuse = 0;
  std::uint64_t heap_released = 0, heap_objects = 0;
};

// A fixed-size text that silently drops what does not fit.
template <std::size_t N>
struct FixedText {
  char data[N];
  std::size_t len = 0;
  void Put(std::string_view s) {
    for (char c : s) {
      if (len + 1 >= N) break;
      data[len++] = c;
    }
    data[len] = '\0';
  }
  std::string_view view() const { return std::string_view(data, len); }
  const char* c_str() const { return data; }
};

template <class Out>
void PutUint(Out& out, std::uint64_t v, int width = 0) {
  char rev[24];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width && n < 24) rev[n++] = '0';
  char buf[24];
  for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
  out.Put(std::string_view(buf, static_cast<std::size_t>(n)));
}

template <class Out>
void PutInt(Out& out, std::int64_t v) {
  if (v < 0) {
    out.Put("-");
    PutUint(out, static_cast<std::uint64_t>(-(v + 1)) + 1);
  } else {
    PutUint(out, static_cast<std::uint64_t>(v));
  }
}

template <class Out>
void PutHex(Out& out, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char rev[16];
  int n = 0;
  do {
    rev[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  char buf[18] = {'0', 'x'};
  for (int i = 0; i < n; ++i) buf[2 + i] = rev[n - 1 - i];
  out.Put(std::string_view(buf, static_cast<std::size_t>(2 + n)));
}

// Number of code points in UTF-8 text (continuation bytes are not counted).
inline std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

template <class Out>
void PutSpaces(Out& out, std::size_t n) {
  static constexpr std::string_view kBlanks = "                                ";
  while (n > 0) {
    const std::size_t k = n < kBlanks.size() ? n : kBlanks.size();
    out.Put(kBlanks.substr(0, k));
    n -= k;
  }
}

// The text left-aligned in `width` characters; longer texts are not cut.
template <class Out>
void PutPadded(Out& out, std::string_view s, std::size_t width) {
  out.Put(s);
  const std::size_t n = RuneCount(s);
  if (n < width) PutSpaces(out, width - n);
}

// YYYY-MM-DD HH:MM:SS
template <class Out>
void PutDateTime(Out& out, const Stamp& t) {
  PutUint(out, static_cast<std::uint64_t>(t.year), 4);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.month), 2);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.day), 2);
  out.Put(" ");
  PutUint(out, static_cast<std::uint64_t>(t.hour), 2);
  out.Put(":");
  PutUint(out, static_cast<std::uint64_t>(t.minute), 2);
  out.Put(":");
  PutUint(out, static_cast<std::uint64_t>(t.second), 2);
}

// crash_YYYY-MM-DD_HH-MM-SS_<pid>
template <class Out>
void PutCrashID(Out& out, const Stamp& t, std::int64_t pid) {
  out.Put("crash_");
  PutUint(out, static_cast<std::uint64_t>(t.year), 4);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.month), 2);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.day), 2);
  out.Put("_");
  PutUint(out, static_cast<std::uint64_t>(t.hour), 2);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.minute), 2);
  out.Put("-");
  PutUint(out, static_cast<std::uint64_t>(t.second), 2);
  out.Put("_");
  PutInt(out, pid);
}

template <class Out>
void BuildCrashInfo(Out& out, std::string_view app, std::string_view version, const Stamp& t,
                    std::int64_t pid, std::string_view value) {
  out.Put("Application: ");
  out.Put(app);
  out.Put("\nVersion: ");
  out.Put(version);
  out.Put("\nCrash Time: ");
  PutDateTime(out, t);
  out.Put(".");
  PutUint(out, static_cast<std::uint64_t>(t.millis), 3);
  out.Put("\nProcess ID: ");
  PutInt(out, pid);
  out.Put("\n\nPanic Value:\n");
  out.Put(value);
  out.Put("\n");
}

#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArchitecture = "386";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif

#if defined(__clang__)
inline constexpr std::string_view kCompiler = "clang";
inline constexpr std::string_view kToolchainLine = "Clang version: " __clang_version__;
#elif defined(__GNUC__)
inline constexpr std::string_view kCompiler = "gcc";
inline constexpr std::string_view kToolchainLine = "GCC version: " __VERSION__;
#else
inline constexpr std::string_view kCompiler = "unknown";
inline constexpr std::string_view kToolchainLine = "Compiler version: unknown";
#endif

template <class Out>
void BuildSystemInfo(Out& out, std::string_view hostname, std::uint64_t cpus) {
  out.Put("Operating System: linux\nArchitecture: ");
  out.Put(kArchitecture);
  out.Put("\nHostname: ");
  out.Put(hostname);
  out.Put("\nCPUs: ");
  PutUint(out, cpus);
  out.Put("\n");
  out.Put(kToolchainLine);
  out.Put("\nCompiler: ");
  out.Put(kCompiler);
  out.Put("\n");
}

template <class Out>
void BuildRuntimeInfo(Out& out, const MemoryFigures& m, std::uint64_t threads,
                      std::string_view last_gc) {
  const struct {
    std::string_view label;
    std::uint64_t value;
    bool bytes;
  } rows[] = {
      {"Alloc: ", m.alloc, true},           {"TotalAlloc: ", m.total_alloc, true},
      {"Sys: ", m.sys, true},               {"NumGC: ", m.num_gc, false},
      {"HeapAlloc: ", m.heap_alloc, true},  {"HeapSys: ", m.heap_sys, true},
      {"HeapIdle: ", m.heap_idle, true},    {"HeapInuse: ", m.heap_inuse, true},
      {"HeapReleased: ", m.heap_released, true}, {"HeapObjects: ", m.heap_objects, false},
  };
  out.Put("=== Memory Statistics ===\n");
  for (const auto& r : rows) {
    out.Put(r.label);
    PutUint(out, r.value);
    out.Put(r.bytes ? " bytes\n" : "\n");
  }
  out.Put("\n=== Threads ===\nThreads: ");
  PutUint(out, threads < 1 ? 1 : threads);
  out.Put("\n\n=== GC Stats ===\nGCCPUFraction: 0.000000\nLastGC: ");
  out.Put(last_gc);
  out.Put("\n");
}

// ASCII case-insensitive search.
inline bool ContainsFold(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    for (; k < word.size(); ++k) {
      char c = s[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) break;
    }
    if (k == word.size()) return true;
  }
  return false;
}

inline bool EndsWithFold(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && ContainsFold(s.substr(s.size() - word.size()), word);
}

// Names of variables whose values are never written.
inline bool IsSecretName(std::string_view name) {
  for (std::string_view w : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "CREDENTIAL", "KEY"}) {
    if (ContainsFold(name, w)) return true;
  }
  return false;
}

// Writes the authority part of a URL with its user information (everything
// up to the last "@") replaced by "***"; returns the characters consumed.
template <class Out>
std::size_t PutMaskedAuthority(Out& out, std::string_view s) {
  std::size_t end = 0;
  while (end < s.size()) {
    const char c = s[end];
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == ',' || c == ';') break;
    ++end;
  }
  const std::string_view authority = s.substr(0, end);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    out.Put(authority);
  } else {
    out.Put("***");
    out.Put(authority.substr(at));
  }
  return end;
}

// A variable's value with the user information of every URL in it masked
// ("http://user:pass@proxy:3128" -> "http://***@proxy:3128"). Proxy variables
// also take the scheme-less form "user:pass@proxy:3128".
template <class Out>
void PutMaskedValue(Out& out, std::string_view name, std::string_view value) {
  std::size_t pos = 0;
  bool found = false;
  for (;;) {
    const std::size_t sep = value.find("://", pos);
    if (sep == std::string_view::npos) break;
    found = true;
    out.Put(value.substr(pos, sep + 3 - pos));
    pos = sep + 3;
    pos += PutMaskedAuthority(out, value.substr(pos));
  }
  if (!found && EndsWithFold(name, "PROXY")) {
    pos += PutMaskedAuthority(out, value);
  }
  out.Put(value.substr(pos));
}

template <class Out>
void PutEnvironmentLine(Out& out, std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) {
    out.Put(entry);
  } else {
    const std::string_view name = entry.substr(0, eq);
    out.Put(entry.substr(0, eq + 1));
    if (IsSecretName(name)) {
      out.Put("***");
    } else {
      PutMaskedValue(out, name, entry.substr(eq + 1));
    }
  }
  out.Put("\n");
}

// environment.txt: the build block prepared at start-up, the process
// environment and the command line (NUL-separated, as /proc gives it).
template <class Out>
void BuildEnvironment(Out& out, std::string_view build_info, char* const* env,
                      std::string_view cmdline, int* vars_out, int* args_out) {
  out.Put(build_info);
  out.Put("\n=== Environment Variables ===\n");
  int vars = 0;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    PutEnvironmentLine(out, std::string_view(*e));
    ++vars;
  }
  out.Put("\n=== Command Line Arguments ===\n");
  int args = 0;
  std::size_t pos = 0;
  while (pos < cmdline.size()) {
    std::size_t end = cmdline.find('\0', pos);
    if (end == std::string_view::npos) end = cmdline.size();
    out.Put("  [");
    PutUint(out, static_cast<std::uint64_t>(args));
    out.Put("]: ");
    out.Put(cmdline.substr(pos, end - pos));
    out.Put("\n");
    ++args;
    pos = end + 1;
  }
  if (vars_out != nullptr) *vars_out = vars;
  if (args_out != nullptr) *args_out = args;
}

template <class Out>
void PutFrame(Out& out, std::string_view left, std::string_view right) {
  out.Put(left);
  for (int i = 0; i < 62; ++i) out.Put("\xE2\x95\x90");  // ═
  out.Put(right);
  out.Put("\n");
}

template <class Out>
void PutBannerLine(Out& out, std::string_view label, std::string_view value, std::size_t width) {
  out.Put("\xE2\x95\x91 ");  // ║
  out.Put(label);
  PutPadded(out, value, width);
  out.Put(" \xE2\x95\x91\n");
}

template <class Out>
void BuildBanner(Out& out, std::string_view app, std::string_view version, const Stamp& t,
                 std::string_view crash_id, std::string_view folder) {
  FixedText<32> time;
  PutDateTime(time, t);
  out.Put("\n");
  PutFrame(out, "\xE2\x95\x94", "\xE2\x95\x97");  // ╔ ╗
  PutBannerLine(out, "", "APPLICATION CRASH DETECTED", 60);
  PutFrame(out, "\xE2\x95\xA0", "\xE2\x95\xA3");  // ╠ ╣
  PutBannerLine(out, "App:      ", app, 50);
  PutBannerLine(out, "Version:  ", version, 50);
  PutBannerLine(out, "Time:     ", time.view(), 50);
  PutBannerLine(out, "Crash ID: ", crash_id, 50);
  PutFrame(out, "\xE2\x95\xA0", "\xE2\x95\xA3");
  PutBannerLine(out, "", "Crash report saved to:", 60);
  PutBannerLine(out, "", folder, 60);
  PutFrame(out, "\xE2\x95\x9A", "\xE2\x95\x9D");  // ╚ ╝
  out.Put("\n");
}

}  // namespace kestova::crashhandler::internal
