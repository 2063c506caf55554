// Upload and download of a 500 MiB installer through the real router and
// serve loop (curl as the client, a file with holes as the source): the
// throughput of each and the server's peak memory growth, which stays far
// below the file's size since neither direction holds a whole file.
//   ./build/bench/installer_stream_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/peak_rss.h"
#include "lib/format.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/operations/installers/installers.h"
#include "testutil/testutil.h"

namespace {

using namespace kestova;

// 500 x 1,048,576 = 524,288,000 bytes. The 64-bit literal keeps the shift from overflowing an int
// if the size is raised to 2048 MiB or more.
constexpr std::int64_t kSize = 500ll << 20;

void BM_InstallerUploadDownload500MiB(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string data = dir.Path("data");
  ::mkdir(data.c_str(), 0700);
  if (!server::initInstallersDir(data).ok()) return state.SkipWithError("no install folder");
  server::installers::Options o;
  o.dir = data + "/install";
  o.indexPath = data + "/install/index.json";
  // Declared before the handlers and the server, so it is destroyed after both of them.
  server::installers::Installers store(std::move(o));
  server::HandlerRegistry handlers;
  kestova::testing::RegisterAll(handlers, store.Handlers());
  kestova::testing::LoggedInTestServer admin(handlers, kestova::testing::FreePort());
  if (!admin.served.status().ok()) return state.SkipWithError("no server");
  const std::string source = dir.Path("setup.bin");
  // The file starts with the two signature bytes of a Windows executable; truncate then extends it
  // to kSize with a hole that reads as zeros and takes up almost no disk space.
  testutil::WriteFile(source, "MZ");
  if (::truncate(source.c_str(), kSize) != 0) return state.SkipWithError("no source file");
  const std::string base = lib::Sprintf("http://127.0.0.1:%d/api/v1/installer", admin.served.port());

  double up_s = 0, down_s = 0, growth = 0;
  for (auto _ : state) {
    // The reset must come before the reading: the mark then starts from what is resident now, and
    // memory used in the setup does not hide the growth.
    kestova::bench::ResetPeakRSS();
    const double before = kestova::bench::PeakRSSMiB();
    auto t0 = std::chrono::steady_clock::now();
    // The body goes to /dev/null and -w prints the status, so the output is the bare code. The
    // proxy setting keeps loopback traffic away from a proxy set in the environment.
    auto up = kestova::testing::RunCommand({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                                            "-F", "file=@" + source + ";filename=setup.bin", "-F", "version=1",
                                            "-F", "os=Windows", base},
                                           "", std::chrono::seconds(1800));
    auto t1 = std::chrono::steady_clock::now();
    auto down = kestova::testing::RunCommand({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                                              "%{http_code}", base + "/download/setup.bin"},
                                             "", std::chrono::seconds(1800));
    auto t2 = std::chrono::steady_clock::now();
    // Without its fail option curl also exits with 0 on an HTTP error, so the codes are compared.
    if (up.output != "201" || down.output != "200") return state.SkipWithError("upload or download failed");
    up_s += std::chrono::duration<double>(t1 - t0).count();
    down_s += std::chrono::duration<double>(t2 - t1).count();
    growth = std::max(growth, kestova::bench::PeakRSSMiB() - before);
  }
  // One pass gives 500 MiB; an upload of 4 s would then report 125 MiB/s.
  const double mib = static_cast<double>(kSize) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["upload_MiB_per_s"] = mib / up_s;
  state.counters["download_MiB_per_s"] = mib / down_s;
  state.counters["peak_rss_growth_MiB"] = growth;
}
// Wall time counts because curl works in a process of its own, which this thread's CPU time would
// miss.
BENCHMARK(BM_InstallerUploadDownload500MiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
