// Child programs: a command line split into arguments by the Windows C runtime's rules (never a shell), the
// program started in a session of its own with only descriptors 0 to 2, a wait bounded by a time-out on its
// pidfd, and the reaping of children that outlived their wait.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace vyx {

// The arguments of a command line: the program name up to the first blank (or between a leading pair of
// double quotes, taken as written), then arguments separated by blanks and tabs, where double quotes group
// blanks, "" inside quotes is one quote, and backslashes are literal except before a double quote (2n of
// them give n and the quote acts, 2n+1 give n and a literal quote).
std::vector<std::string> split_command_line(std::string_view line);

// A started program: its pid and a pidfd that follows it.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Starts argv[0] (searched on PATH when it holds no '/') with the given arguments and the server's
// environment and working directory, in a new session with default signal handling and no blocked signals.
// Its standard output is `stdout_fd` (-1: /dev/null); standard input and error are /dev/null; no other
// descriptor is inherited. 0 on success, else the errno value of the failure.
int spawn_program(const std::vector<std::string>& argv, int stdout_fd, ChildProcess& child);

// A wait for a child's end without a limit.
inline constexpr int64_t kWaitForever = -1;

// Waits up to timeout_ms (kWaitForever: no limit) for the child to end and reaps it: true. False when the
// time ran out; the child is then handed to reap_later and left running.
bool wait_child(ChildProcess& child, int64_t timeout_ms);

// Reaps the child behind the pidfd when it ends, on a thread of its own, so that no zombie stays.
void reap_later(UniqueFd pidfd);

// Children handed to reap_later and not yet reaped.
std::size_t children_awaiting_reap();

}  // namespace vyx
