// A program that fails in the way its first argument names, for the tests of
// the crash paths:
//
//   crash_probe <mode> <data folder> <private|shared> [application name] [version]
//
// Modes: escape (an exception leaves main), logged (the same with a
// logger on the standard output), thread (an exception leaves a
// thread), main-catch (main catches and calls HandlePanic), segv (a write
// through a null pointer), overflow (unbounded recursion), abort, and
// uninit (HandlePanic and CreateReportPackage without Init; ends with 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "crashhandler/crashhandler.h"

using kestova::crashhandler::FolderAccess;
namespace crashhandler = kestova::crashhandler;

// Not static, so that the exported symbol table names them in stack traces.
[[gnu::noinline]] void throwProbeFailure(const char* what) { throw std::runtime_error(what); }

volatile int* g_null_target = nullptr;

[[gnu::noinline]] void segvProbe() { *g_null_target = 42; }

volatile int g_depth_limit = -1;

[[gnu::noinline]] int overflowProbe(int depth) {
  if (depth == g_depth_limit) return 0;
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  const int r = overflowProbe(depth + 1);
  return r + pad[0];
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: crash_probe <mode> <data folder> <private|shared> [name] [version]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const char* data_dir = argv[2];
  const FolderAccess access = std::strcmp(argv[3], "private") == 0 ? FolderAccess::kPrivate
                                                                   : FolderAccess::kShared;
  const char* name = argc > 4 ? argv[4] : "crash-probe";
  const char* version = argc > 5 ? argv[5] : "1.2.3";

  if (mode == "uninit") {
    const std::string dir =
        crashhandler::HandlePanic(std::make_exception_ptr(std::runtime_error("early failure")));
    std::string bytes;
    const auto st = crashhandler::CreateReportPackage(
        [&](std::string_view b) -> kestova::lib::Status {
          bytes.append(b);
          return {};
        },
        {});
    std::printf("result=[%s]\npackage=[%s]\nbytes=%zu\ninitialized=%s\n", dir.c_str(),
                st.message().c_str(), bytes.size(), crashhandler::IsInitialized() ? "true" : "false");
    return 0;
  }

  // "logged" fails like "escape", with a debug-level console logger on the
  // standard output.
  kestova::logging::LoggerPtr logger;
  if (mode == "logged") {
    kestova::logging::LoggerOptions opts;
    opts.LogFileName = "application.log";
    opts.Level = kestova::logging::kDebug;
    opts.ConsoleOutput = true;
    auto made = kestova::logging::Logger::New(opts);
    if (!made.ok()) {
      std::fprintf(stderr, "logger failed: %s\n", made.error().message().c_str());
      return 3;
    }
    logger = std::move(*made);
  }

  if (auto st = crashhandler::Init(data_dir, name, version, logger.get(), access); !st.ok()) {
    std::fprintf(stderr, "init failed: %s\n", st.message().c_str());
    return 3;
  }

  if (mode == "escape" || mode == "logged") {
    throwProbeFailure("probe failure: escaped");
  } else if (mode == "thread") {
    std::thread t([] { throwProbeFailure("probe failure: thread"); });
    t.join();
  } else if (mode == "main-catch") {
    try {
      throwProbeFailure("probe failure: caught");
    } catch (...) {
      const std::exception_ptr fault = std::current_exception();
      std::string dir;
      if (crashhandler::IsInitialized()) dir = crashhandler::HandlePanic(fault);
      std::printf("crashDir=%s\npanic=%s\n", dir.c_str(), crashhandler::DescribeFault(fault).c_str());
      return 1;
    }
  } else if (mode == "segv") {
    segvProbe();
  } else if (mode == "overflow") {
    return overflowProbe(0);
  } else if (mode == "abort") {
    std::abort();
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
