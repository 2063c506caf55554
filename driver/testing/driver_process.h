// The built Kestova-Desktop-Driver run as root in a mount namespace of its
// own with a temporary folder bound over /opt: the machine's /opt is never
// touched, and the driver's folder /opt/Kestova-Desktop is <opt>/Kestova-Desktop.
//
//   testing::DriverProcess p(opt, {"-debug"}, out_prefix);   // KESTOVA_DRIVER_BINARY
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0);
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::driver::testing {

// The namespace set-up that works here: a user namespace mapping us to root
// where unprivileged namespaces are allowed, a plain mount namespace where
// we are root already (CI's containers may refuse user namespaces).
inline const std::vector<std::string>& UnshareWords() {
  static const std::vector<std::string> words = [] {
    testutil::TempDir dir;
    const std::string probe = "mount --bind \"$1\" /opt && test -d /opt/probe";
    ::mkdir(dir.Path("probe").c_str(), 0755);
    for (std::vector<std::string> w : {std::vector<std::string>{"unshare", "--user", "--map-root-user", "--mount"},
                                       std::vector<std::string>{"unshare", "--mount"}}) {
      std::vector<std::string> cmd = w;
      for (const char* s : {"sh", "-c"}) cmd.push_back(s);
      cmd.push_back(probe);
      cmd.push_back("sh");
      cmd.push_back(dir.path());
      if (testutil::Process(cmd, {}, dir.Path("probe")).Wait() == 0) return w;
    }
    return std::vector<std::string>{};
  }();
  return words;
}

// One run of a program as root with `opt` bound over /opt.
class DriverProcess : public testutil::Process {
 public:
  DriverProcess(const std::string& opt, const std::vector<std::string>& args, const std::string& out_prefix,
                const std::vector<std::string>& env_extra = {}, const std::string& binary = testutil::BuildPath(KESTOVA_DRIVER_BINARY))
      : testutil::Process(Words(opt, binary, args), env_extra, out_prefix) {}

 private:
  static std::vector<std::string> Words(const std::string& opt, const std::string& binary,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> words = UnshareWords();
    for (const char* s : {"sh", "-c", "mount --bind \"$1\" /opt && shift && exec \"$@\"", "sh"}) words.push_back(s);
    words.push_back(opt);
    words.push_back(binary);
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }
};

}  // namespace kestova::driver::testing
