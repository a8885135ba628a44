#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/path.h"
#include "platform/process_children.h"
#include "platform/thread.h"

extern char** environ;

namespace vyx {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A command line with its plain characters marked: only the others act as blanks, quotes and backslashes.
class MarkedLine {
 public:
  MarkedLine(std::string_view line, const PlainSpans& plain) : line_(line), plain_(line.size(), false) {
    for (const auto& [first, last] : plain) {
      for (std::size_t i = first; i < last && i < line.size(); ++i) plain_[i] = true;
      if (first == last && first <= line.size() && (empty_.empty() || empty_.back() != first))
        empty_.push_back(first);
    }
  }
  std::size_t size() const { return line_.size(); }
  char operator[](std::size_t i) const { return line_[i]; }
  bool plain(std::size_t i) const { return plain_[i]; }
  bool acts_as(std::size_t i, char c) const { return i < line_.size() && !plain_[i] && line_[i] == c; }
  bool blank(std::size_t i) const { return i < line_.size() && !plain_[i] && is_blank(line_[i]); }
  bool any_plain(std::size_t first, std::size_t last) const {
    for (std::size_t i = first; i < last && i < plain_.size(); ++i)
      if (plain_[i]) return true;
    return false;
  }
  // The empty values that stand alone in the blanks [first, last) after an argument: between two of those
  // blanks, or after the last one at the line's end. Each is an argument that the blanks alone would drop.
  std::size_t lone_empty_values(std::size_t first, std::size_t last) const {
    std::size_t count = 0;
    for (const std::size_t at : empty_)
      if (at > first && (at < last || (at == last && last == line_.size()))) ++count;
    return count;
  }

 private:
  std::string_view line_;
  std::vector<bool> plain_;
  std::vector<std::size_t> empty_;  // where empty values stand, in order, each place once
};

// The program name: between a leading pair of quotes (no escapes), else up to the first blank.
std::size_t read_program_name(const MarkedLine& line, std::string& out) {
  std::size_t i = 0;
  if (line.acts_as(0, '"')) {
    for (i = 1; i < line.size() && !line.acts_as(i, '"'); ++i) out += line[i];
    return i < line.size() ? i + 1 : i;
  }
  while (i < line.size() && !line.blank(i)) out += line[i++];
  return i;
}

// One argument from position i; the position after it.
std::size_t read_argument(const MarkedLine& line, std::size_t i, std::string& out) {
  bool quoted = false;
  while (i < line.size()) {
    std::size_t slashes = 0;
    while (line.acts_as(i, '\\')) ++slashes, ++i;
    if (line.acts_as(i, '"')) {
      out.append(slashes / 2, '\\');
      if (slashes % 2 == 1) {
        out += '"';
      } else if (quoted && line.acts_as(i + 1, '"')) {
        out += '"';  // "" inside quotes: one quote, still quoted
        ++i;
      } else {
        quoted = !quoted;
      }
      ++i;
      continue;
    }
    out.append(slashes, '\\');
    if (i >= line.size() || (!quoted && line.blank(i))) break;
    out += line[i++];
  }
  return i;
}

// The spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(int stdout_fd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc =
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    // The output first: it may itself be descriptor 0 or 2.
    if (rc == 0)
      rc = stdout_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1)
                          : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    return rc;
  }
};

// Waits for the child's end and reaps it.
void reap_now(ChildProcess& child) {
  siginfo_t info{};
  for (;;) {
    // The wait itself leaves the child unreaped: the reaping is the child table's.
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info,
                    WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    if (reap_listed_if_ended(child.pid, child.pidfd.get())) break;
  }
  child.pidfd.reset();
}

// Ends a child that its start cannot hand on, with the process group it leads, and reaps it at once: while
// its start is open no other child that might be it is reaped or signalled, so it must not wait for the
// program's own end.
void end_unfollowed_start(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Children that outlived their wait: one thread polls their pidfds and reaps each when it ends. Once the
// server adopts what its programs leave behind, the same thread takes SIGCHLD and reaps that.
class Reaper {
 public:
  // False, the child kept, when the reaper already follows as many children as it may.
  bool add(ChildProcess& child) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kMaxChildrenLeftRunning) return false;
    if (!started_) start();
    pending_.push_back(std::move(child));
    wake();
    return true;
  }

  // Takes SIGCHLD from now on through `signals` (a signalfd of it); the thread starts if need be.
  bool watch_child_signals(UniqueFd signals) {
    const std::lock_guard<std::mutex> lock(mutex_);
    child_signals_ = std::move(signals);
    if (!started_) start();
    wake();
    return started_;
  }

  // Drops every child followed that has ended and is reaped now (the stop ends them all first).
  void drop_ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(pending_, [](const ChildProcess& child) {
      return reap_listed_if_ended(child.pid, child.pidfd.get());
    });
    if (started_) wake();  // the thread polls no closed descriptor for long
  }

  std::size_t pending() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }

 private:
  void start() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Thread thread;
    started_ = wake_.valid() && thread.start([this] { run(); }, 256 * 1024);
    if (started_) thread.detach();
  }

  // The wake-up, SIGCHLD (-1 when not taken: poll passes over it) and the pidfds followed.
  static constexpr std::size_t kFirstChild = 2;

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        fds.assign({pollfd{wake_.get(), POLLIN, 0}, pollfd{child_signals_.get(), POLLIN, 0}});
        for (const ChildProcess& child : pending_) fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      if (fds[1].revents != 0) take_child_signals(fds[1].fd);
      for (std::size_t i = kFirstChild; i < fds.size(); ++i)
        if (fds[i].revents != 0) reap(fds[i].fd);
    }
  }

  // Reads every SIGCHLD pending (several ends may come as one), reaps what programs left behind and ended,
  // and tells a stop that waits.
  static void take_child_signals(int fd) {
    signalfd_siginfo info[8];
    while (::read(fd, info, sizeof info) > 0) {
    }
    reap_unlisted_children();
    note_child_signal();
  }

  // Under the lock, so that a child followed is never one already reaped. A descriptor polled may have been
  // closed by drop_ended meanwhile: only one still followed is reaped.
  void reap(int pidfd) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto child = std::find_if(pending_.begin(), pending_.end(),
                                    [pidfd](const ChildProcess& c) { return c.pidfd.get() == pidfd; });
    if (child != pending_.end() && reap_listed_if_ended(child->pid, child->pidfd.get()))
      pending_.erase(child);
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  std::mutex mutex_;
  std::vector<ChildProcess> pending_;
  UniqueFd wake_;
  UniqueFd child_signals_;  // set once, before the thread reads it again under the lock
  bool started_ = false;
};

// Never destroyed: its thread may run until the process ends.
Reaper& reaper() {
  static Reaper* instance = new Reaper;
  return *instance;
}

// Milliseconds left until the deadline, rounded up so that a poll that runs out has reached it, at most what
// poll takes.
int poll_slice(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  return split_command_line(line, {}).args;
}

SplitCommand split_command_line(std::string_view line, const PlainSpans& plain) {
  const MarkedLine marked(line, plain);
  SplitCommand split;
  std::string arg;
  std::size_t i = read_program_name(marked, arg);
  if (arg.empty() && i == 0) return split;
  split.program_has_plain = marked.any_plain(0, i);
  split.args.push_back(std::move(arg));
  for (;;) {
    const std::size_t blanks = i;
    while (marked.blank(i)) ++i;
    split.args.resize(split.args.size() + marked.lone_empty_values(blanks, i));
    if (i >= marked.size()) return split;
    arg.clear();
    i = read_argument(marked, i, arg);
    split.args.push_back(std::move(arg));
  }
}

int spawn_program(const std::vector<std::string>& argv, int stdout_fd, ChildProcess& child) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  SpawnSetup setup;
  if (const int rc = setup.prepare(stdout_fd); rc != 0) return rc;
  // Until the child is listed, nothing that might be it is reaped or signalled by others.
  ChildStart start;
  if (!start.opened()) return ECANCELED;
  const std::string program = native_path(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  args.push_back(const_cast<char*>(program.c_str()));
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (const int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
      rc != 0)
    return rc;
  // Only its start or its own wait reaps this child, so the pid names it until then.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int saved = errno;
    end_unfollowed_start(pid);  // it cannot be followed (out of descriptors, say)
    return saved;
  }
  child.pid = pid;
  child.pidfd = std::move(pidfd);
  if (start.list(pid)) return 0;
  end_unfollowed_start(pid);  // starts are closed: the server stops
  child = ChildProcess();
  return ECANCELED;
}

bool wait_child(ChildProcess& child, int64_t timeout_ms, const OutputDrain* drain) {
  // Waits of a century and more are the same as no limit, and keep the deadline within the clock's range.
  constexpr int64_t kLongestWait = int64_t{100} * 366 * 24 * 3600 * 1000;
  const bool limited = timeout_ms >= 0 && timeout_ms <= kLongestWait;
  const auto deadline = limited ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)
                                : std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{child.pidfd.get(), POLLIN, 0}, {drain != nullptr ? drain->fd : -1, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, limited ? poll_slice(deadline) : -1);
    if (n < 0 && errno != EINTR) break;                                           // the wait below decides
    if (n > 0 && fds[1].revents != 0 && !drain->drain(deadline)) fds[1].fd = -1;  // nothing more comes
    if (n > 0 && fds[0].revents != 0) break;                                      // ended
    // On every pass, however busy the pipe keeps the wait.
    if (limited && std::chrono::steady_clock::now() >= deadline) {
      // Left running only within the bound: one started while the last places were taken ends here.
      if (!reap_later(child)) {
        signal_listed(child.pid, SIGKILL);
        reap_now(child);
      }
      return false;
    }
  }
  reap_now(child);
  return true;
}

bool reap_later(ChildProcess& child) {
  return !child.pidfd || reaper().add(child);
}

void end_children_left_running() {
  const auto grace = [] { return std::chrono::steady_clock::now() + kProgramEndGrace; };
  if (!end_every_child(SIGTERM, grace())) end_every_child(SIGKILL, grace());
  reaper().drop_ended();
}

bool adopt_orphaned_programs() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  UniqueFd signals(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) return false;
  if (!reaper().watch_child_signals(std::move(signals))) return false;
  // Only once SIGCHLD is taken: what is adopted then is reaped when it ends.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  adopt_children_left_behind();
  return true;
}

void close_program_starts(bool closed) {
  close_child_starts(closed);
}

std::size_t children_awaiting_reap() {
  return reaper().pending();
}

bool child_may_be_left_running() {
  return children_awaiting_reap() < kMaxChildrenLeftRunning;
}

}  // namespace vyx
