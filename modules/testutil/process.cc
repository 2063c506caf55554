/*
 * Starts a child program with posix_spawnp, with no input and its output in two files, and
 * collects its exit code through waitpid. An exit code of -2 means that the end has not been seen
 * yet. Wait and Running both replace it once the child has ended, and from then on neither calls
 * waitpid again. The output getters read the files afresh, so they give the full output only after
 * the end.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "testutil/testutil.h"

extern char** environ;

namespace kestova::testutil {

Process::Process(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_overrides,
                 const std::string& out_prefix)
    : out_(out_prefix + ".out"), err_(out_prefix + ".err") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    // Only the part before the '=' is compared: PATH=/fake/bin drops an inherited PATH=/usr/bin
    // but keeps PATHEXT=x.
    for (const std::string& o : env_overrides) replaced |= var.substr(0, var.find('=')) == o.substr(0, o.find('='));
    if (!replaced) env.push_back(var);
  }
  for (const std::string& o : env_overrides) env.push_back(o);
  std::vector<std::string> words = argv_in;
  std::vector<char*> argv, envp;
  // The pointer arrays borrow from words and env, so both must be complete before this and live
  // until the spawn returns.
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  started_ = std::chrono::steady_clock::now();
  if (words.empty() || posix_spawnp(&pid_, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Process::~Process() {
  if (pid_ > 0 && exit_code_ == -2) {
    ::kill(pid_, SIGKILL);
    // The kill alone would leave a zombie; waiting also reaps it.
    Wait();
  }
}

void Process::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait() {
  if (exit_code_ != -2 || pid_ <= 0) return exit_code_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  elapsed_ = std::chrono::steady_clock::now() - started_;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

bool Process::Running() {
  if (exit_code_ != -2 || pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, 0 means that the child exists but has not changed state.
  if (r == 0) return true;
  elapsed_ = std::chrono::steady_clock::now() - started_;
  exit_code_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

std::string Process::out() const { return ReadFile(out_); }
std::string Process::err() const { return ReadFile(err_); }

std::string RunOutput(const std::vector<std::string>& argv, const std::string& out_prefix) {
  Process p(argv, {}, out_prefix);
  if (!p.ok()) return "";
  p.Wait();
  return p.out();
}

}  // namespace kestova::testutil
