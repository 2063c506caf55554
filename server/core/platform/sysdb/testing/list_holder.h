// A child process that holds a list file open, for the tests of the file
// lock across processes. The parent must hold no handle of that file when it
// forks: the child would find the parent's environment in its copy of the
// registry.
//
//   sysdb_testing::ChildHolder child(path, ListAccess::kReadOnly);
//   ASSERT_TRUE(child.Held());
//   ... OpenListStore(path, ListAccess::kReadWrite, 100ms) fails ...
//   child.Release();   // also at destruction
#pragma once

#include <string>
#include <sys/types.h>

#include "server/core/platform/sysdb/liststore.h"

namespace kestova::server::sysdb_testing {

class ChildHolder {
 public:
  // Forks; the child opens the file and holds it until Release.
  ChildHolder(const std::string& path, ListAccess access);
  ~ChildHolder();
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  // Whether the child opened the file.
  bool Held() const { return held_; }
  // Lets the child end and waits for it.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace kestova::server::sysdb_testing
