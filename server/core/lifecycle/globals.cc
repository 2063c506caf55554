#include "server/core/lifecycle/globals.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/lifecycle/server.h"

namespace kestova::server {

namespace {

struct LoggerSlot {
  std::mutex mu;
  std::shared_ptr<logging::Logger> current;             // guarded by mu
  std::vector<std::shared_ptr<logging::Logger>> retired;  // guarded by mu; kept for the process
  std::atomic<logging::Logger*> raw{nullptr};
};

LoggerSlot& loggerSlot() {
  static auto* slot = new LoggerSlot();  // never destroyed: threads may log during exit
  return *slot;
}

std::mutex& refsMu() {
  static std::mutex mu;
  return mu;
}
std::string g_data_dir;                   // guarded by refsMu()
std::atomic<program*> g_program{nullptr};
std::atomic<Server*> g_server{nullptr};
std::atomic<GRPCConnections*> g_grpc_conns{nullptr};

const lib::Time& loadTime() {
  static const lib::Time t = lib::SystemClock().Now();
  return t;
}
// Taken when the program loads, before main.
[[maybe_unused]] const lib::Time& g_load_time_init = loadTime();

// A counted repetition of \p{L} compiles to a large program (about 72,000
// instructions for {1,60}); under RE2's default 8 MiB budget no room is left
// for the DFA, and every match then logs "DFA out of memory" and falls back
// to the NFA, some thirty times slower. 64 MiB leaves the DFA its room; it is
// a ceiling, not an allocation.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_max_mem(std::int64_t{64} << 20);
  return o;
}

struct Patterns {
  RE2 device_id{"^[A-Za-z0-9_-]+$", patternOptions()};
  RE2 group_name{"^[a-zA-Z0-9\\p{L} _\\-.,()]{1,40}$", patternOptions()};
  RE2 translation_key{"^[a-zA-Z0-9\\p{L}\\s_\\-.,()]{1,60}$", patternOptions()};
  RE2 lower_uuid{"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", patternOptions()};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}
[[maybe_unused]] const Patterns& g_patterns_init = patterns();

const RE2& patternFor(ValidationPattern pattern) {
  const Patterns& p = patterns();
  switch (pattern) {
    case ValidationPattern::kCrashReportDeviceID: return p.device_id;
    case ValidationPattern::kGroupName:
    case ValidationPattern::kDatasetName: return p.group_name;
    case ValidationPattern::kTranslationKey: return p.translation_key;
    case ValidationPattern::kLowerCaseUUID: return p.lower_uuid;
  }
  return p.lower_uuid;
}

}  // namespace

logging::Logger* AppLogger() { return loggerSlot().raw.load(); }

void SetAppLogger(std::shared_ptr<logging::Logger> logger) {
  LoggerSlot& slot = loggerSlot();
  std::lock_guard lock(slot.mu);
  if (slot.current) slot.retired.push_back(std::move(slot.current));
  slot.current = std::move(logger);
  slot.raw.store(slot.current.get());
}

std::string DataDir() {
  std::lock_guard lock(refsMu());
  return g_data_dir;
}

void SetDataDir(std::string dir) {
  std::lock_guard lock(refsMu());
  g_data_dir = std::move(dir);
}

tConfig& ProcessConfig() {
  static auto* cfg = new tConfig();  // outlives every task that reads it
  return *cfg;
}

program* CurrentProgram() { return g_program.load(); }
void SetCurrentProgram(program* p) { g_program.store(p); }
Server* CurrentServer() { return g_server.load(); }

tSystemDatabase* CurrentDB() {
  Server* s = g_server.load();
  return s != nullptr ? s->DB.get() : nullptr;
}

GRPCConnections* CurrentGRPCConns() { return g_grpc_conns.load(); }
void SetCurrentServer(Server* s) { g_server.store(s); }
void SetCurrentGRPCConns(GRPCConnections* conns) { g_grpc_conns.store(conns); }

void ForgetProgram(const program* p) {
  program* expected = const_cast<program*>(p);
  g_program.compare_exchange_strong(expected, nullptr);
}

void ForgetServer(const Server* s) {
  Server* expected = const_cast<Server*>(s);
  if (g_server.compare_exchange_strong(expected, nullptr)) {
    GRPCConnections* conns = s->GRPCConns.get();
    g_grpc_conns.compare_exchange_strong(conns, nullptr);
  }
}

lib::Time ProcessStartTime() { return loadTime(); }

const std::string& SpecimenValidityText() {
  static const std::string text = lib::FormatRFC3339(loadTime().Add(std::chrono::hours(24 * 7)));
  return text;
}

bool MatchesPattern(ValidationPattern pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), patternFor(pattern));
}

std::string_view PatternText(ValidationPattern pattern) {
  const std::string& p = patternFor(pattern).pattern();
  return p;
}

}  // namespace kestova::server
