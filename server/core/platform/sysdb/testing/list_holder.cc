/*
 * Forks a child that opens the list file and keeps it open until released, with one pipe reporting
 * the result and a second one ending the wait.
 */
#include "server/core/platform/sysdb/testing/list_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace kestova::server::sysdb_testing {

ChildHolder::ChildHolder(const std::string& path, ListAccess access) {
  int ready[2], release[2];
  if (pipe(ready) != 0) return;
  if (pipe(release) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // If the child kept this write end, closing the parent's copy would not give end of file and
    // the read below would never return.
    close(release[1]);
    auto h = OpenListStore(path, access, std::chrono::seconds(0));
    char c = h.ok() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);  // returns when the parent writes or closes
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char c = 0;
  held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
}

ChildHolder::~ChildHolder() { Release(); }

void ChildHolder::Release() {
  if (release_fd_ >= 0) {
    close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace kestova::server::sysdb_testing
