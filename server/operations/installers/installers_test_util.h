// The fixture of the installer store's tests: the routes of a real install
// folder through the real router and serve loop, uploads sent with Debian's
// curl, and files with holes for the sizes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/time.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/operations/installers/installers.h"
#include "testutil/testutil.h"

namespace kestova::server::installers {

inline constexpr char kEmptyIndex[] = "{\n  \"installers\": []\n}";

struct CurlReply {
  int status = 0;
  std::string body;
};

class InstallersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Path("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_TRUE(initInstallersDir(data_).ok());
    install_ = data_ + "/install";
    index_ = install_ + "/index.json";
    Options o;
    o.dir = install_;
    o.indexPath = index_;
    o.clock = &clock_;
    o.logger = logs_.logger.get();
    store_ = std::make_shared<Installers>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, store_->Handlers());
    admin_ = std::make_unique<kestova::testing::LoggedInTestServer>(handlers, kestova::testing::FreePort(), &clock_);
    ASSERT_TRUE(admin_->served.status().ok()) << admin_->served.status().message();
  }

  // curl's upload of `file` (named `name`) in the part "file" with the form
  // fields `fields` ("version=1.2.0", ...).
  CurlReply Upload(const std::string& file, const std::string& name, const std::vector<std::string>& fields,
                   std::vector<std::string> extra = {}) {
    // Bounded well above what 500 MiB takes under a sanitizer on a loaded machine (minutes): the
    // test's own time limit is the one that ends a hang.
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "--max-time", "840", "-w", "\n%{http_code}"};
    if (!file.empty()) argv.push_back("-F"), argv.push_back("file=@" + file + ";filename=" + name);
    for (const std::string& f : fields) argv.push_back("-F"), argv.push_back(f);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(lib::Sprintf("http://127.0.0.1:%d/api/v1/installer", admin_->served.port()));
    auto r = kestova::testing::RunCommand(argv, "", std::chrono::seconds(870));
    CurlReply out;
    const std::size_t nl = r.output.rfind('\n');
    if (nl == std::string::npos) return out;
    out.body = r.output.substr(0, nl);
    out.status = std::atoi(r.output.c_str() + nl + 1);
    return out;
  }

  // A file of `size` bytes: `head`, then a hole.
  std::string MakeFile(const std::string& name, std::int64_t size, const std::string& head = "MZ") {
    const std::string path = dir_.Path(name);
    testutil::WriteFile(path, head.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(size, head.size()))));
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
    return path;
  }

  // The names in the install folder, temporary files included.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(install_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  kestova::testing::RoutedReply Send(const std::string& method, const std::string& target) {
    return admin_->served.Send(method, target);
  }

  testutil::TempDir dir_;
  std::string data_, install_, index_;
  testutil::CapturedLogger logs_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 8, 30, 0)};
  std::shared_ptr<Installers> store_;
  std::unique_ptr<kestova::testing::LoggedInTestServer> admin_;
};

}  // namespace kestova::server::installers
