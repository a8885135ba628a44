// Child programs: a command line split into arguments by the Windows C runtime's rules (never a shell), the
// program started in a session of its own with only descriptors 0 to 2, a wait bounded by a time-out on its
// pidfd, the reaping of children that outlived their wait and of what they leave behind, and the end of them
// all at a stop (the bookkeeping of the server's children is in process_children).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace vyx {

// The arguments of a command line: the program name up to the first blank (or between a leading pair of
// double quotes, taken as written), then arguments separated by blanks and tabs, where double quotes group
// blanks, "" inside quotes is one quote, and backslashes are literal except before a double quote (2n of
// them give n and the quote acts, 2n+1 give n and a literal quote).
std::vector<std::string> split_command_line(std::string_view line);

// Characters [first, second) of a command line that stand for themselves: they never end an argument, open
// or close quotes, or escape anything. Spans are in order and do not overlap.
using PlainSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// A command line split as above, its plain characters taken as they are. An empty span with blanks (or the
// line's end) on both sides after the program name is an empty argument of its own.
struct SplitCommand {
  std::vector<std::string> args;
  bool program_has_plain = false;  // a plain character went into the program name
};

SplitCommand split_command_line(std::string_view line, const PlainSpans& plain);

// A started program: its pid and a pidfd that follows it.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Starts argv[0] (searched on PATH when it holds no '/') with the given arguments and the server's
// environment and working directory, in a new session with default signal handling and no blocked signals.
// Its standard output is `stdout_fd` (-1: /dev/null); standard input and error are /dev/null; no other
// descriptor is inherited. 0 on success, else the errno value of the failure (ECANCELED while starts are
// closed).
int spawn_program(const std::vector<std::string>& argv, int stdout_fd, ChildProcess& child);

// A wait for a child's end without a limit.
inline constexpr int64_t kWaitForever = -1;

// The child's output pipe, drained by the wait while it waits: whenever `fd` is readable or closed, `drain`
// runs, and returns by `until` (the wait's deadline; time_point::max() without one) as far as a single write
// of its allows. It returns false once nothing more comes from the pipe, which the wait then no longer
// watches.
struct OutputDrain {
  int fd = -1;
  std::function<bool(std::chrono::steady_clock::time_point until)> drain;
};

// Waits up to timeout_ms (kWaitForever: no limit) for the child to end and reaps it: true. False when the
// time ran out, which every pass looks at; the child is then handed to reap_later and left running, or, when
// kMaxChildrenLeftRunning are already left so (others started it meanwhile), killed with its process group
// and reaped. `drain`, when given, runs on the waiting thread until the child ends or the time runs out.
bool wait_child(ChildProcess& child, int64_t timeout_ms, const OutputDrain* drain = nullptr);

// Reaps the child when it ends, on a thread of its own, so that no zombie stays. False, and the child
// untouched, when kMaxChildrenLeftRunning already wait so.
bool reap_later(ChildProcess& child);

// How long the programs ended at a stop get after SIGTERM, before SIGKILL.
inline constexpr std::chrono::milliseconds kProgramEndGrace{1000};

// Ends every child of the server, whether a request still waits for it, it runs on past its time-out, or a
// program left it behind (adopted, in whatever group or session), each with the process group it leads:
// SIGTERM, then SIGKILL to what is left after kProgramEndGrace. What becomes the server's child meanwhile
// (its parent ended) gets the same. Reaps them and waits (bounded) until none is left: what the server
// started must not outlive its stop. A group whose leader is reaped is no longer signalled by its number;
// what it still holds is ended as it becomes the server's.
void end_children_left_running();

// Makes the server the parent of what its programs leave behind when they end (a child subreaper) and reaps
// every such child as soon as it ends, whatever group or session it moved to; lets the stop wait for them by
// SIGCHLD. SIGCHLD is blocked in the calling thread: call in main before any thread is made, so that every
// thread inherits the block. From then on no other code of the process may wait for a child of its own: only
// the programs spawn_program starts are left to their waits. False when some step failed (the stop then
// ends only the programs it started; what they leave is the system's).
bool adopt_orphaned_programs();

// While closed, a program that spawn_program starts is killed at once and the start fails with ECANCELED: a
// stop that cuts requests off lets none of them start another.
void close_program_starts(bool closed);

// Children handed to reap_later and not yet reaped.
std::size_t children_awaiting_reap();

// At most this many children are left running past their wait at once.
inline constexpr std::size_t kMaxChildrenLeftRunning = 64;

// Whether one more child may be left running past its wait (fewer than kMaxChildrenLeftRunning are).
bool child_may_be_left_running();

}  // namespace vyx
