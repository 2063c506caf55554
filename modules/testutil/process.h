// A program run by a test, with its standard output and error in files.
//
//   testutil::Process p({binary, "-debug"}, {"PATH=/fake/bin:/usr/bin"}, dir.Path("run"));
//   ASSERT_TRUE(p.ok());
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.Wait(), 0) << p.err();
//
// The program is looked up on PATH when its name has no slash. Environment
// entries given replace the test's own of the same names. A process still
// running at destruction is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestova::testutil {

class Process {
 public:
  // Output goes to "<out_prefix>.out" and "<out_prefix>.err".
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
          const std::string& out_prefix);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit code; -1 when it ended by a signal.
  int Wait();
  // Whether it has not ended yet (without waiting); once false, Wait()
  // returns at once.
  bool Running();
  std::string out() const;
  std::string err() const;
  // From the start to the end seen by Wait.
  std::chrono::steady_clock::duration elapsed() const { return elapsed_; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int exit_code_ = -2;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration elapsed_{};
};

// Runs the program to its end with its output in "<out_prefix>.out" and
// ".err", and gives its standard output ("" when it could not start).
std::string RunOutput(const std::vector<std::string>& argv, const std::string& out_prefix);

}  // namespace kestova::testutil
