// The shared logger of the server, the driver and the desktop program.
//
//   logging::LoggerOptions opts;
//   opts.DataDir = data_dir;              // lines go to <DataDir>/logs/<LogFileName>
//   opts.LogFileName = "application.log";
//   opts.Level = logging::kInfo;
//   opts.FileOutput = opts.ConsoleOutput = true;
//   auto logger = logging::Logger::New(opts);
//   if (!logger.ok()) ...
//   (*logger)->Info("Server started", "port", 8080, "mode", "dev test");
//   (*logger)->Errorf("failed to open %s: %v", path, err);
//
// Attributes: a text followed by a value forms one attribute (the text is the
// key); an `Attr` stands alone; a value without a key gets the key "!BADKEY".
// Logging never fails: write errors are dropped. The file is moved to
// <base>-<YYYY-MM-DD><ext> at each change of the local day, dated files older
// than the retention are deleted, and warnings and errors of the last hour are
// counted (before and independently of level filtering).
#pragma once

#include <memory>
#include "logging/source_location.h"
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error.h"
#include "lib/format.h"
#include "lib/time.h"
#include "logging/handler.h"

namespace kestova::logging {

struct LoggerOptions {
  std::string DataDir;      // the log folder is DataDir/logs
  std::string LogFileName;  // e.g. "application.log"; required
  int RetentionDays = 0;    // 0 or less: 30
  kestova::logging::Level Level = kInfo;
  bool AddSource = false;
  bool FileOutput = false;
  bool ConsoleOutput = false;
  bool SyslogOutput = false;  // refused on this platform
  WriterPtr ConsoleWriter;    // standard output when empty
  std::string SyslogNetwork, SyslogAddr, SyslogTag;
  // Modes of a newly created log folder and log files. Workstation data
  // folders shared by all users ask for 0777/0666.
  unsigned DirMode = 0755;
  unsigned FileMode = 0644;
  // The time source; the system clock when null. Must outlive the logger.
  const lib::Clock* Clock = nullptr;
};

namespace internal {

// One logging argument before the attribute rules are applied.
struct Arg {
  enum class Kind : std::uint8_t { kText, kAttr, kValue } kind = Kind::kValue;
  std::string text;  // kText
  Attr attr;         // kAttr
  AttrValue value;   // kValue, and kText's value form
};

template <class T>
Arg ToArg(const T& v) {
  using D = std::decay_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, Attr>) {
    a.kind = Arg::Kind::kAttr;
    a.attr = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string(std::string_view(v));
    a.value = AttrValue::String(a.text);
  } else if constexpr (std::is_same_v<D, bool>) {
    a.value = AttrValue::Bool(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.value = AttrValue::Int(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.value = AttrValue::Uint(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.value = AttrValue::Double(v);
  } else if constexpr (lib::internal::IsDuration<D>::value) {
    a.value = AttrValue::Duration(std::chrono::duration_cast<lib::Duration>(v));
  } else if constexpr (std::is_same_v<D, lib::Time>) {
    a.value = AttrValue::Time(v);
  } else if constexpr (std::is_same_v<D, AttrValue>) {
    a.value = v;
  } else {
    a.value = AttrValue::Any(lib::Sprintf("%v", v));
  }
  return a;
}

std::vector<Attr> BuildAttrs(std::vector<Arg> args);

template <class... A>
std::vector<Attr> MakeAttrs(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    std::vector<Arg> v;
    v.reserve(sizeof...(A));
    (v.push_back(ToArg(args)), ...);
    return BuildAttrs(std::move(v));
  }
}

}  // namespace internal

// A message text with the position of the call that logs it.
struct Message {
  std::string_view text;
  SourceLocation loc;
  Message(const char* s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
  Message(std::string_view s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
  Message(const std::string& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
};

class Logger {
 public:
  static lib::Result<std::unique_ptr<Logger>> New(LoggerOptions opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Debug(Message msg, const A&... args) { LogAttrs(kDebug, msg, args...); }
  template <class... A>
  void Info(Message msg, const A&... args) { LogAttrs(kInfo, msg, args...); }
  template <class... A>
  void Warn(Message msg, const A&... args) {
    AddLogEntry(kWarn);
    LogAttrs(kWarn, msg, args...);
  }
  template <class... A>
  void Error(Message msg, const A&... args) {
    AddLogEntry(kError);
    LogAttrs(kError, msg, args...);
  }
  void Warning(Message msg) { Warn(msg); }

  template <class... A>
  void Debugf(Message format, const A&... args) { LogFormat(kDebug, format, args...); }
  template <class... A>
  void Infof(Message format, const A&... args) { LogFormat(kInfo, format, args...); }
  template <class... A>
  void Warnf(Message format, const A&... args) {
    AddLogEntry(kWarn);
    LogFormat(kWarn, format, args...);
  }
  template <class... A>
  void Warningf(Message format, const A&... args) { Warnf(format, args...); }
  template <class... A>
  void Errorf(Message format, const A&... args) {
    AddLogEntry(kError);
    LogFormat(kError, format, args...);
  }

  // Whether a record of this level reaches any handler.
  bool Enabled(Level level) const;
  // Logs a ready record through the current handler chain.
  void Log(Level level, std::string message, std::vector<Attr> attrs, const SourceLocation& loc);

  // A derived logger whose lines carry these attributes; it shares the log
  // file, has no background tasks and counts on its own.
  template <class... A>
  std::unique_ptr<Logger> With(const A&... args) const {
    return WithAttrs(internal::MakeAttrs(args...));
  }
  std::unique_ptr<Logger> WithAttrs(std::vector<Attr> attrs) const;

  // The handler chain. It is built once: rotation moves the log file
  // underneath it, so a chain taken from here keeps writing to the current file.
  HandlerPtr handler() const;

  // Stops the background tasks and closes the log file.
  lib::Status Close();

  // Error (level 8) and warning (level 4) entries of the last hour.
  int GetErrorCount() const;
  int GetWarningCount() const;

  // Steps of the background tasks, run by them every 60 s and every 5 min;
  // public so that tests can drive them with a fake clock.
  lib::Status CheckAndRotate();
  lib::Status CleanupOldLogs();
  void CleanupOldEntries();

  // DataDir/logs, or "" without a data folder.
  const std::string& log_dir() const;

 private:
  struct Impl;
  explicit Logger(std::unique_ptr<Impl> impl);

  template <class... A>
  void LogAttrs(Level level, const Message& msg, const A&... args) {
    if (!Enabled(level)) return;
    Log(level, std::string(msg.text), internal::MakeAttrs(args...), msg.loc);
  }
  template <class... A>
  void LogFormat(Level level, const Message& format, const A&... args) {
    if (!Enabled(level)) return;
    Log(level, lib::Sprintf(format.text, args...), {}, format.loc);
  }
  void AddLogEntry(Level level);

  std::unique_ptr<Impl> impl_;
};

using LoggerPtr = std::unique_ptr<Logger>;

}  // namespace kestova::logging
