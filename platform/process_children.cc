#include "platform/process_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace vyx {
namespace {

// What /proc tells of a process: its state and its parent; state 0 when there is no such process.
struct ProcEntry {
  char state = 0;
  pid_t parent = -1;
};

ProcEntry read_proc_entry(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  char buffer[256];  // the name is at most 15 characters: the parent comes well within
  const ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
  if (n <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  const std::size_t close = text.rfind(')');  // the name may hold anything
  if (close == std::string_view::npos || close + 5 > text.size()) return {};
  ProcEntry entry;
  const char* first = text.data() + close + 4;
  if (std::from_chars(first, text.data() + text.size(), entry.parent).ec != std::errc()) return {};
  entry.state = text[close + 2];
  return entry;
}

// The processes whose parent /proc names as `self`: a snapshot, to be checked again before it is acted on.
std::vector<pid_t> children_in_proc(pid_t self) {
  std::vector<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return children;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (read_proc_entry(pid).parent == self) children.push_back(pid);
  }
  return children;
}

// Sends `sig` to the process group a child leads and to the child itself, should it lead none or have left
// it. A child not yet reaped holds its number, so neither names another process.
void signal_leader(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

// What one look of a stop found.
enum class StopLook {
  kNoneLeft,
  kLeft,     // children left: look again once one ends, or after a while
  kChanged,  // a child was reaped or a start ended since the look began: look again at once
};

// The children listed by their starts, the starts under way, and whether the server is the reaper of what
// its programs leave behind. Every reaping of a child of the server happens under its lock.
class ChildTable {
 public:
  // False while starts are closed; else the start's ticket.
  bool open_start(std::uint64_t& ticket) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    ticket = ++last_ticket_;
    starts_.push_back(ticket);
    return true;
  }

  bool list(pid_t pid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    listed_.push_back(pid);
    return true;
  }

  // A child that ended meanwhile and was held back for this start is reaped now, if it is not its.
  void start_over(std::uint64_t ticket) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase(starts_, ticket);
    ++changes_;  // its child is listed now, or gone
    reap_unlisted_ended();
  }

  void close(bool closed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = closed;
  }

  void adopt() {
    const std::lock_guard<std::mutex> lock(mutex_);
    adopting_ = true;
  }

  bool adopting() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return adopting_;
  }

  bool reap_if_ended(pid_t pid, int pidfd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      if (info.si_pid == 0) return false;  // still running
    } else if (errno == EINTR) {
      return false;
    }
    // Ended, or ECHILD: reaped by the stop. Any other failure would only repeat: the child is let go.
    std::erase(listed_, pid);
    ++changes_;
    reap_unlisted_ended();  // its end may have hidden others'
    return true;
  }

  void signal(pid_t pid, int sig) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (listed(pid)) signal_leader(pid, sig);
  }

  void reap_unlisted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_unlisted_ended();
  }

  // Counts the reaps and the ends of starts: a stop's look at /proc made before one of them may have missed
  // what that child left, which became the server's only then.
  std::uint64_t changes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

  // One look of a stop, with `seen` (children_in_proc) read after changes() gave `mark`: reaps what ended,
  // sends `sig` to each child not in `signalled` yet (and adds it), the listed ones and those of `seen` that
  // are still unreaped children. kNoneLeft only when no child is left, no start is under way and nothing was
  // reaped since `mark`.
  StopLook signal_round(int sig, const std::vector<pid_t>& seen, std::vector<pid_t>& signalled,
                        std::uint64_t mark) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_listed_ended();
    reap_unlisted_ended();
    const auto signal_once = [sig, &signalled](pid_t pid) {
      if (std::find(signalled.begin(), signalled.end(), pid) != signalled.end()) return;
      signal_leader(pid, sig);
      signalled.push_back(pid);
    };
    for (const pid_t pid : listed_) signal_once(pid);
    if (changes_ != mark) return StopLook::kChanged;
    bool left = !listed_.empty();
    if (!adopting_) return left ? StopLook::kLeft : StopLook::kNoneLeft;
    // A start under way may own an unlisted child: that one is left for the next look.
    if (!starts_.empty()) return StopLook::kLeft;
    const pid_t self = ::getpid();
    for (const pid_t pid : seen) {
      if (listed(pid)) continue;
      const ProcEntry entry = read_proc_entry(pid);
      if (entry.parent != self) continue;  // reaped already
      left = true;
      if (entry.state != 'Z') signal_once(pid);
    }
    return left ? StopLook::kLeft : StopLook::kNoneLeft;
  }

 private:
  bool listed(pid_t pid) const { return std::find(listed_.begin(), listed_.end(), pid) != listed_.end(); }

  // Under the lock: the listed children that ended, reaped by pid, for a stop does not wait on the threads
  // that follow them.
  void reap_listed_ended() {
    changes_ += std::erase_if(listed_, [](pid_t pid) {
      const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
      return got == pid || (got < 0 && errno == ECHILD);
    });
  }

  // Under the lock: reaps the ended children that are not listed, looking at one at a time without reaping
  // it. It stops at a listed one, which its own wait reaps before it looks again, and at one that a start
  // under way may have made.
  void reap_unlisted_ended() {
    if (!adopting_) return;  // only what programs leave behind is ours: other children are their code's
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      const pid_t pid = info.si_pid;
      if (listed(pid) || may_be_a_start(pid)) return;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) return;
      ++changes_;
    }
  }

  // Whether a start under way may yet list `pid`: one that began before the child was first seen ended.
  bool may_be_a_start(pid_t pid) {
    if (held_back_ != pid) {
      held_back_ = pid;
      held_back_mark_ = last_ticket_;
    }
    return std::any_of(starts_.begin(), starts_.end(),
                       [this](std::uint64_t t) { return t <= held_back_mark_; });
  }

  std::mutex mutex_;
  std::vector<pid_t> listed_;
  std::vector<std::uint64_t> starts_;  // tickets of the starts under way
  std::uint64_t last_ticket_ = 0;
  pid_t held_back_ = 0;               // an ended child, not listed, seen while starts were under way
  std::uint64_t held_back_mark_ = 0;  // the last ticket given when it was first seen
  std::uint64_t changes_ = 0;         // reaps and ends of starts, for the stop's looks
  bool closed_ = false;
  bool adopting_ = false;
};

// Never destroyed: threads may use it until the process ends.
ChildTable& child_table() {
  static ChildTable* instance = new ChildTable;
  return *instance;
}

// A count of the SIGCHLDs taken, which a stop waits on.
class ChildEvents {
 public:
  std::uint64_t count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void add() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Until the count differs from `seen`, or the time.
  void wait_after(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, until, [this, seen] { return count_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// Never destroyed, as above.
ChildEvents& child_events() {
  static ChildEvents* instance = new ChildEvents;
  return *instance;
}

// How often a stop looks without a SIGCHLD: a process adopted when its parent, not the server's child, ended
// sends none, and where the server adopts nothing this is the only way to see a program's end.
constexpr std::chrono::milliseconds kChildCheckSlice{50};

}  // namespace

ChildStart::ChildStart() : opened_(child_table().open_start(ticket_)) {}

ChildStart::~ChildStart() {
  if (opened_) child_table().start_over(ticket_);
}

bool ChildStart::list(pid_t pid) {
  return child_table().list(pid);
}

void close_child_starts(bool closed) {
  child_table().close(closed);
}

void adopt_children_left_behind() {
  child_table().adopt();
}

bool reap_listed_if_ended(pid_t pid, int pidfd) {
  return child_table().reap_if_ended(pid, pidfd);
}

void signal_listed(pid_t pid, int sig) {
  child_table().signal(pid, sig);
}

void reap_unlisted_children() {
  child_table().reap_unlisted();
}

void note_child_signal() {
  child_events().add();
}

bool end_every_child(int sig, std::chrono::steady_clock::time_point deadline) {
  std::vector<pid_t> signalled;
  const pid_t self = ::getpid();
  for (;;) {
    const std::uint64_t seen_events = child_events().count();
    const std::uint64_t mark = child_table().changes();
    // Read without the lock, which is held only while each is checked again and signalled.
    const std::vector<pid_t> seen = child_table().adopting() ? children_in_proc(self) : std::vector<pid_t>();
    const StopLook look = child_table().signal_round(sig, seen, signalled, mark);
    if (look == StopLook::kNoneLeft) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (look == StopLook::kLeft)
      child_events().wait_after(seen_events, std::min(deadline, now + kChildCheckSlice));
  }
}

}  // namespace vyx
