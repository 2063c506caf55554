#include "servicectl/systemd.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"

extern char** environ;

namespace kestova::servicectl {

lib::Result<std::string> RunningExecutable() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return lib::SysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

ServiceEnvironment ServiceEnvironment::FromProcess() {
  ServiceEnvironment env;
  const std::string var(kUnitDirEnvVar);
  if (const char* dir = std::getenv(var.c_str()); dir != nullptr && *dir != '\0') env.UnitDir = dir;
  return env;
}

namespace {

// One word of an ExecStart line: quoted, with the characters that systemd
// would otherwise expand (specifiers, variables) or end the word on escaped.
lib::Result<std::string> UnitWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return lib::Error("executable path contains control characters");
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string UnitName(const ServiceDefinition& def) { return def.Name + ".service"; }

std::string UnitPath(const ServiceDefinition& def, const ServiceEnvironment& env) {
  return lib::JoinPath({env.UnitDir, UnitName(def)});
}

// Runs systemctl with these arguments and waits for it. Its own messages
// go to our standard error.
lib::Status Systemctl(const ServiceEnvironment& env, std::vector<std::string> args) {
  std::vector<std::string> words;
  words.push_back(env.Systemctl);
  for (auto& a : args) words.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::string command;
  for (std::size_t i = 0; i < words.size(); ++i) command += (i > 0 ? " " : "") + words[i];

  // The programs block their stop signals and ignore SIGPIPE; systemctl
  // gets the ordinary signal set-up back.
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    return lib::Errorf("run %s: %s", command, lib::ErrnoText(rc));
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, env.Systemctl.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return lib::Errorf("run %s: %s", command, lib::ErrnoText(rc));
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return lib::Errorf("wait for %s: %s", command, lib::ErrnoText(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return lib::Errorf("%s: killed by signal %d", command, WTERMSIG(status));
  return lib::Errorf("%s: exit status %d", command, WEXITSTATUS(status));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

lib::Status Install(const ServiceDefinition& def, const ServiceEnvironment& env) {
  auto text = SystemdUnitText(def);
  if (!text.ok()) return text.error();
  const std::string path = UnitPath(def, env);
  bool existed = false;
  if (auto st = lib::WriteFileAtomic(path, *text, 0644, lib::AtomicWrite::kCreateOnly, &existed); !st.ok()) {
    return st;
  }
  if (existed) return lib::Errorf("service %s already exists (%s)", def.Name, path);
  lib::Status st = Systemctl(env, {"daemon-reload"});
  if (st.ok()) st = Systemctl(env, {"enable", UnitName(def)});
  if (!st.ok()) {
    // A half-installed service would block the next attempt.
    ::unlink(path.c_str());
    (void)Systemctl(env, {"daemon-reload"});
  }
  return st;
}

lib::Status Uninstall(const ServiceDefinition& def, const ServiceEnvironment& env) {
  const std::string path = UnitPath(def, env);
  if (!Exists(path)) return lib::Errorf("service %s is not installed (%s)", def.Name, path);
  if (auto st = Systemctl(env, {"stop", UnitName(def)}); !st.ok()) return st;
  if (auto st = Systemctl(env, {"disable", UnitName(def)}); !st.ok()) return st;
  if (::unlink(path.c_str()) != 0) return lib::SysError("remove", path, errno);
  return Systemctl(env, {"daemon-reload"});
}

}  // namespace

lib::Result<std::string> SystemdUnitText(const ServiceDefinition& def) {
  if (def.Executable.empty()) return lib::Error("executable path is empty");
  auto exec = UnitWord(def.Executable);
  if (!exec.ok()) return exec.error();
  std::string exec_line = *exec;
  for (const std::string& arg : def.Arguments) {
    auto word = UnitWord(arg);
    if (!word.ok()) return word.error();
    exec_line += " " + *word;
  }
  std::string text;
  text += "# " + def.DisplayName + "\n";
  text += "[Unit]\n";
  text += "Description=" + def.Description + "\n";
  if (def.AfterNetwork) {
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n";
  }
  if (def.Restart && def.Restart->StartLimitIntervalSec > 0) {
    text += lib::Sprintf("StartLimitIntervalSec=%d\n", def.Restart->StartLimitIntervalSec);
  }
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec_line + "\n";
  if (!def.User.empty()) text += "User=" + def.User + "\n";
  if (def.Restart) {
    text += "Restart=" + def.Restart->Restart + "\n";
    text += lib::Sprintf("RestartSec=%d\n", def.Restart->RestartSec);
  }
  if (def.LimitNOFILE > 0) text += lib::Sprintf("LimitNOFILE=%d\n", def.LimitNOFILE);
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

lib::Status ServiceControl(const ServiceDefinition& def, std::string_view action, const ServiceEnvironment& env) {
  lib::Status st;
  if (action == "install") {
    st = Install(def, env);
  } else if (action == "uninstall") {
    st = Uninstall(def, env);
  } else if (action == "start" || action == "stop" || action == "restart") {
    st = Systemctl(env, {std::string(action), UnitName(def)});
  } else {
    return lib::Errorf("Unknown action %s", action);
  }
  if (!st.ok()) return lib::Errorf("Failed to %s %s: %w", action, def.Name, st.error());
  return {};
}

namespace {

// A stop signal can only run this on a thread that was started before the
// stop signals were blocked: a library's own thread, started while it loads
// before main (WebKit's JavaScript engine starts one). Left to the default
// action, the signal would end the process there instead of reaching the
// waiting thread. That thread blocks the stop signals from now on (the mask
// that the handler's return restores) and the signal goes to the process
// again, where only a waiting thread can take it.
void PassOnStopSignal(int sig, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  sigaddset(&uc->uc_sigmask, SIGINT);
  sigaddset(&uc->uc_sigmask, SIGTERM);
  const int saved = errno;
  ::kill(::getpid(), sig);
  errno = saved;
}

}  // namespace

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  struct sigaction pass_on {};
  pass_on.sa_sigaction = PassOnStopSignal;
  pass_on.sa_mask = stop_signals;
  pass_on.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(SIGINT, &pass_on, nullptr);
  ::sigaction(SIGTERM, &pass_on, nullptr);
  return stop_signals;
}

int WaitForStopSignal(const sigset_t& stop_signals) {
  int sig = 0;
  while (::sigwait(&stop_signals, &sig) != 0) {
  }
  return sig;
}

}  // namespace kestova::servicectl
