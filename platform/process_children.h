// The server's children: each program that spawn_program starts is listed from its start until its own wait
// reaps it; every other child (what a program left behind, adopted when its parent ended, whatever group or
// session it moved to) is reaped as soon as it ends. At a stop every child, listed or adopted, is ended with
// the process group it leads. A number is signalled only while it names a child not yet reaped, which no
// other process can hold: all reaping of the server's children goes through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace vyx {

// A start under way: until it lists its child or gives up, an unlisted child of the server may be its own,
// so none that might be is reaped or signalled meanwhile. The start is over when the object goes.
class ChildStart {
 public:
  ChildStart();  // opened() false while starts are closed
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  bool opened() const { return opened_; }
  // Lists the child. False when starts were closed meanwhile: the caller ends and reaps it itself.
  bool list(pid_t pid);

 private:
  std::uint64_t ticket_ = 0;
  bool opened_ = false;
};

// While closed, no start opens and none under way lists its child.
void close_child_starts(bool closed);

// From now on the server is the reaper of what its programs leave behind (it made itself a child subreaper):
// every child that is not listed is its own to reap and to end. Before, only listed children are.
void adopt_children_left_behind();

// Reaps a listed child, followed by its pidfd, when it has ended, or finds it reaped already (by a stop):
// true, and it leaves the list. False while it runs.
bool reap_listed_if_ended(pid_t pid, int pidfd);

// Sends `sig` to the process group a listed child leads and to the child itself, should it have left the
// group; nothing once it is reaped.
void signal_listed(pid_t pid, int sig);

// Reaps every child that has ended and is not listed: what programs left behind. Call on SIGCHLD.
void reap_unlisted_children();

// Counts the SIGCHLDs taken, for a stop that waits on them.
void note_child_signal();

// Sends `sig` once to every child of the server, listed or adopted, and to the process group it leads,
// also to those that become children meanwhile (a program's child whose parent ended), and waits until
// none is left, reaping them as they end. It looks again after every reap, whoever made it: what the reaped
// child left became the server's only then. False when some were left at the deadline.
bool end_every_child(int sig, std::chrono::steady_clock::time_point deadline);

}  // namespace vyx
