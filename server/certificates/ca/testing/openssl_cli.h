// The openssl command line, for tests that read certificates and CRLs back
// with a tool that is not ours.
//
//   testutil::WriteFile(dir.Path("ca.pem"), ca_pem);
//   auto out = testing_ca::OpenSSL("x509 -in " + dir.Path("ca.pem") + " -noout -text");
//   EXPECT_EQ(out.status, 0) << out.output;
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kestova::server::testing_ca {

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command did not run
  std::string output;  // standard output and standard error together
};

// Runs "openssl <args>" through the shell.
inline CommandResult OpenSSL(const std::string& args) {
  CommandResult r;
  const std::string cmd = "openssl " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

}  // namespace kestova::server::testing_ca
