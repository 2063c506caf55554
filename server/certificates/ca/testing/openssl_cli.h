// The openssl command line, for tests that read certificates and CRLs back
// with a tool that is not ours.
//
//   testutil::WriteFile(dir.Path("ca.pem"), ca_pem);
//   auto out = testing_ca::OpenSSL("x509 -in " + dir.Path("ca.pem") + " -noout -text");
//   EXPECT_EQ(out.exitCode, 0) << out.output;
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"
#include "server/core/transport/listener/testing/testing.h"

namespace kestova::server::testing_ca {

// "openssl" with the blank-separated arguments (no quoting: paths of test
// folders hold no blanks); standard output and error together.
inline kestova::testing::CommandResult OpenSSL(std::string_view args) {
  std::vector<std::string> argv = {"openssl"};
  for (std::string& a : lib::Split(args, " ")) {
    if (!a.empty()) argv.push_back(std::move(a));
  }
  return kestova::testing::RunCommand(argv);
}

}  // namespace kestova::server::testing_ca
