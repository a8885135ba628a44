// DescriptorsUsedUp: the process short of descriptors for as long as the guard lives, so that a test shows
// what a step does when it cannot open a file or accept a connection.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "platform/fd.h"

namespace vyx::test {

// Uses up every descriptor this process may open, for as long as it lives: a lower soft limit, filled.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
      held_.push_back(std::move(fd));
  }
  ~DescriptorsUsedUp() {
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<UniqueFd> held_;
};

}  // namespace vyx::test
