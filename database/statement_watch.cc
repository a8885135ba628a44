#include "database/statement_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "database/sqlite_tuning.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/thread.h"

namespace vyx {
namespace {

std::atomic<int32_t> g_statement_timeout_ms{kStatementTimeoutMs};

// The time a driver's own time-out gets to end a statement before the watchdog acts, and between two
// actions on a call that still runs; the watchdog looks twice per grace.
int64_t grace_ms() {
  return std::clamp<int64_t>(g_statement_timeout_ms.load() / 4, 20, 1000);
}

// The time a driver's cancel gets to end a call before the connection is cut: a round trip to the server
// and its answer, a few seconds at most.
int64_t cancel_bound_ms() {
  return std::clamp<int64_t>(g_statement_timeout_ms.load() / 2, 1000, 5000);
}

// The descriptor a thread is blocked on when it waits for one socket alone (reading it, or polling it and
// nothing else), else -1. Read from what the kernel shows of the thread's system call; the poll's entry is
// read from our own memory through /proc, as the waiting thread owns it. The call must show the same before
// and after that read, so the descriptor is the one it waits on.
int socket_waited_on(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto read_call = [&path](char* text, std::size_t size) -> std::string_view {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd ? ::read(fd.get(), text, size) : -1;
    return n > 0 ? std::string_view(text, static_cast<std::size_t>(n)) : std::string_view();
  };
  char before[256], after[256];
  const std::string_view call = read_call(before, sizeof before);
  // "number arg1 arg2 ...", the numbers in hexadecimal after the first.
  unsigned long long args[3] = {};
  long number = -1;
  const char* at = call.data();
  const char* const end = call.data() + call.size();
  auto [next, ec] = std::from_chars(at, end, number);
  if (ec != std::errc()) return -1;
  for (unsigned long long& arg : args) {
    if (next + 3 > end || next[0] != ' ' || next[1] != '0' || next[2] != 'x') return -1;
    auto parsed = std::from_chars(next + 3, end, arg, 16);
    if (parsed.ec != std::errc()) return -1;
    next = parsed.ptr;
  }
  long long fd = -1;
  if (number == SYS_read || number == SYS_recvfrom || number == SYS_recvmsg) {
    fd = static_cast<long long>(args[0]);
  }
#ifdef SYS_poll
  const bool polls = number == SYS_poll || number == SYS_ppoll;
#else
  const bool polls = number == SYS_ppoll;
#endif
  if (polls && args[1] == 1) {
    pollfd entry{};
    const UniqueFd memory(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    if (!memory || ::pread(memory.get(), &entry, sizeof entry, static_cast<off_t>(args[0])) !=
                       static_cast<ssize_t>(sizeof entry)) {
      return -1;
    }
    fd = entry.fd;
  }
  if (fd < 0 || fd > INT_MAX || read_call(after, sizeof after) != call) return -1;
  // A socket's entry reads "socket:[inode]". Looked up by name, as the rest: the descriptor belongs to the
  // driver, which closes it once the shutdown has woken it.
  char target[64];
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(entry.c_str(), target, sizeof target);
  if (length < 7 || std::string_view(target, 7) != "socket:") return -1;
  return static_cast<int>(fd);
}

// When the watched call of this thread runs out of time (steady clock); 0 while none runs.
thread_local int64_t t_call_deadline_ms = 0;

}  // namespace

struct PendingCancel {
  std::mutex mutex;
  std::condition_variable done;
  bool returned = false;
  int64_t cut_at_ms = 0;  // when the watchdog cuts the connection if the call still runs

  void note_returned() {
    {
      std::lock_guard lock(mutex);
      returned = true;
    }
    done.notify_all();
  }
  // Waits until it has returned or the time has come (steady clock); whether it has returned.
  bool wait_until(int64_t deadline_ms) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
    return done.wait_until(lock, deadline, [this] { return returned; });
  }
};

bool CancelsOut::take() {
  int32_t now = count.load();
  do {
    if (now >= bound.load()) return false;
  } while (!count.compare_exchange_weak(now, now + 1));
  return true;
}

void CancelsOut::uncount() {
  count.fetch_sub(1);
  if (changed) changed();
}

// One thread's place in the watchdog's list. The owning thread fills it while idle and hands it over by
// setting kRunning; the watchdog takes it by kRunning -> kActing and gives it back by kActing -> kRunning,
// after work that never waits.
struct StatementWatch::Slot {
  enum State : int { kIdle, kRunning, kActing };
  pid_t tid = ::gettid();
  std::atomic<int> state{kIdle};
  std::atomic<int64_t> act_at_ms{0};
  WatchedCall call;  // written by the owner while idle
  // Written by the watchdog while acting, taken or reset by the owner while idle.
  bool acted = false;
  bool cut = false;
  std::shared_ptr<PendingCancel> cancel;
};

namespace {

using Slot = StatementWatch::Slot;

struct Watchdog {
  std::mutex mutex;  // guards the list only
  std::vector<std::shared_ptr<Slot>> slots;
  std::once_flag started;
  Thread thread;
};

// Never destroyed: a worker may still run a statement while the process exits.
Watchdog& watchdog() {
  static Watchdog* const instance = new Watchdog;
  return *instance;
}

// The cancels' threads still running. A cancel that returns may free a connection on its thread, inside the
// driver: a process that exits normally waits a short while for them, so that the driver's own teardown at
// exit never runs beside such a free. (The server ends with _exit, which runs no teardown.)
class CancelThreads {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  }
  void wait_a_while() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

// Never destroyed: a cancel may outlast the wait at exit.
CancelThreads& cancel_threads() {
  static CancelThreads* const instance = new CancelThreads;
  return *instance;
}

struct WaitForCancelsAtExit {
  ~WaitForCancelsAtExit() { cancel_threads().wait_a_while(); }
} wait_for_cancels_at_exit;

std::atomic<SQLRETURN (*)(SQLHSTMT)> g_cancel_call{nullptr};

// A driver's cancel may itself wait on the server without limit (psqlODBC's asks the server over a
// connection of its own): it runs on a thread of its own, so that the watchdog never waits for it, and the
// caller only up to the time at which the connection is cut. The thread holds the handles while it runs and
// lets go of them before it counts as returned: when the caller gave them up, they are freed here. Null when
// no thread started.
std::shared_ptr<PendingCancel> cancel_off_thread(const WatchedCall& call, int64_t cut_at_ms) {
  auto pending = std::make_shared<PendingCancel>();
  pending->cut_at_ms = cut_at_ms;
  Thread canceller;
  cancel_threads().started();
  if (!canceller.start(
          [statement = call.statement, handles = call.handles, cancels = call.cancels, pending]() mutable {
            if (cancels != nullptr && cancels->changed) cancels->changed();
            SQLRETURN (*const cancel)(SQLHSTMT) = g_cancel_call.load();
            cancel != nullptr ? cancel(statement) : SQLCancel(statement);
            handles.reset();
            pending->note_returned();
            if (cancels != nullptr) cancels->uncount();
            cancel_threads().finished();
          },
          256u * 1024)) {
    if (call.cancels != nullptr) call.cancels->uncount();
    cancel_threads().finished();
    return nullptr;
  }
  canceller.detach();
  return pending;
}

// Cuts the connection the call waits on (the driver reads its end and fails the call); nothing when the
// thread waits on no socket now.
void cut_connection(Slot& slot) {
  if (const int fd = socket_waited_on(slot.tid); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    slot.cut = true;
  }
}

// Ends a driver call that ran past its time-out, or past the cancel's bound; gives the time of the next
// step when it still runs then.
int64_t end_call(Slot& slot, int64_t now) {
  const WatchedCall& call = slot.call;
  if (call.sqlite_database != nullptr) {
    interrupt_sqlite(call.sqlite_database);
    return now + grace_ms();
  }
  // Past the data source's bound of cancels out, the connection is cut at once.
  if (call.statement != SQL_NULL_HSTMT && slot.cancel == nullptr &&
      (call.cancels == nullptr || call.cancels->take())) {
    slot.cancel = cancel_off_thread(call, now + cancel_bound_ms());
    if (slot.cancel != nullptr) return slot.cancel->cut_at_ms;
  }
  cut_connection(slot);
  return now + grace_ms();
}

void act_if_due(const std::shared_ptr<Slot>& held, int64_t now) {
  Slot& slot = *held;
  int expected = Slot::kRunning;
  if (slot.act_at_ms.load(std::memory_order_relaxed) > now ||
      !slot.state.compare_exchange_strong(expected, Slot::kActing, std::memory_order_acquire)) {
    return;
  }
  // Taken: the call seen as due may have ended and the next one begun in between.
  if (slot.act_at_ms.load(std::memory_order_relaxed) <= now) {
    slot.acted = true;
    slot.act_at_ms.store(end_call(slot, now), std::memory_order_relaxed);
  }
  slot.state.store(Slot::kRunning, std::memory_order_release);
  slot.state.notify_all();
}

[[noreturn]] void watch_statements() {
  Watchdog& dog = watchdog();
  std::vector<std::shared_ptr<Slot>> due;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(grace_ms() / 2));
    const int64_t now = steady_ms();
    {
      std::lock_guard lock(dog.mutex);
      for (const std::shared_ptr<Slot>& slot : dog.slots) {
        if (slot->state.load(std::memory_order_relaxed) == Slot::kRunning &&
            slot->act_at_ms.load(std::memory_order_relaxed) <= now) {
          due.push_back(slot);
        }
      }
    }
    for (const std::shared_ptr<Slot>& slot : due) act_if_due(slot, now);
    due.clear();
  }
}

// The calling thread's slot, listed for the watchdog from its first statement to its end.
struct SlotOwner {
  std::shared_ptr<Slot> slot;
  ~SlotOwner() {
    if (slot == nullptr) return;
    Watchdog& dog = watchdog();
    std::lock_guard lock(dog.mutex);
    std::erase(dog.slots, slot);
  }
};

Slot& own_slot() {
  thread_local SlotOwner owner;
  if (owner.slot == nullptr) {
    owner.slot = std::make_shared<Slot>();
    Watchdog& dog = watchdog();
    std::call_once(dog.started, [&dog] {
      if (dog.thread.start(&watch_statements, 256u * 1024)) dog.thread.detach();
    });
    std::lock_guard lock(dog.mutex);
    dog.slots.push_back(owner.slot);
  }
  return *owner.slot;
}
}  // namespace

void set_statement_timeout_ms(int32_t ms) {
  g_statement_timeout_ms.store(ms > 0 ? ms : 1);
}

int32_t statement_timeout_ms() {
  return g_statement_timeout_ms.load();
}

StatementWatch::StatementWatch(WatchedCall call) {
  Slot& slot = own_slot();
  if (slot.state.load(std::memory_order_relaxed) != Slot::kIdle) return;  // inside a watched call
  slot.call = std::move(call);
  slot.acted = false;
  slot.cut = false;
  slot.cancel.reset();
  t_call_deadline_ms = steady_ms() + g_statement_timeout_ms.load();
  slot.act_at_ms.store(t_call_deadline_ms + grace_ms(), std::memory_order_relaxed);
  slot.state.store(Slot::kRunning, std::memory_order_release);
  slot_ = &slot;
}

bool StatementWatch::end() {
  if (slot_ == nullptr) return acted_;
  t_call_deadline_ms = 0;
  int expected = Slot::kRunning;
  while (!slot_->state.compare_exchange_weak(expected, Slot::kIdle, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    if (expected == Slot::kActing) slot_->state.wait(Slot::kActing, std::memory_order_acquire);
    expected = Slot::kRunning;
  }
  acted_ = slot_->acted;
  cut_ = slot_->cut;
  const std::shared_ptr<PendingCancel> cancel = std::move(slot_->cancel);
  slot_->call = WatchedCall{};  // the handles are not held past the call
  slot_ = nullptr;
  if (cancel != nullptr && !cancel->wait_until(cancel->cut_at_ms)) {
    given_up_ = true;
    cut_ = true;  // what the server did is as unknown as after a cut
  }
  return acted_;
}

int64_t watched_call_deadline_ms() {
  return t_call_deadline_ms;
}

void set_cancel_call_for_tests(SQLRETURN (*call)(SQLHSTMT)) {
  g_cancel_call.store(call);
}

}  // namespace vyx
