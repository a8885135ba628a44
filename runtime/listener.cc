#include "runtime/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>

#include "runtime/connection_count.h"
#include "runtime/log.h"
#include "runtime/pause_gate.h"

namespace vyx {
namespace {

using Clock = std::chrono::steady_clock;

// Errors of one pending connection that accept(2) passes on; the next accept may well succeed.
bool connection_error(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

class Backoff {
 public:
  Backoff(int min_ms, int max_ms) : min_(min_ms), max_(max_ms), next_(min_ms) {}
  std::chrono::milliseconds next() {
    const int now = next_;
    next_ = std::min(max_, next_ * 2);
    return std::chrono::milliseconds(now);
  }
  void reset() { next_ = min_; }

 private:
  int min_, max_, next_;
};

// The process or the system has no descriptor left for the connection.
bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// Descriptors kept free for the requests being served (their templates, files, databases): a connection
// that sent nothing and landed among them makes the oldest such connection close.
constexpr rlim_t kDescriptorReserve = 32;

// The lowest descriptor of the reserve. The kernel gives out the lowest free descriptor, so one at or above
// it means that fewer than the reserve are left.
int reserve_start() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT32_MAX;
  const rlim_t start = limit.rlim_cur - std::min(kDescriptorReserve, limit.rlim_cur / 4);
  return static_cast<int>(std::min<rlim_t>(start, INT32_MAX));
}

// A failed accept that found no connection at all: the socket is non-blocking where workers take
// connections too, and one of them may have taken it first.
bool nothing_waited(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// What every accepted connection gets first, whichever thread accepted it: its log lines, its count and its
// time-outs.
void note_accepted(const ListenerSpec& spec, int fd) {
  log_write(0, LOG_TRACE, "Received a request from the client to connect\n");
  // Set on each connection unless the listening socket already passed them on.
  if (!spec.timeouts_inherited) {
    set_send_timeout(fd, kConnectionTimeoutMs);
    set_receive_timeout(fd, kConnectionTimeoutMs);
  }
  if (spec.counted) connection_count_up();
  if (spec.pipe) log_write(0, LOG_TRACE, "A named pipe created successfully\n");
}

// Milliseconds from now until `at`, rounded up, so that a wake-up never comes before it.
int ms_until(Clock::time_point at, Clock::time_point now) {
  if (at <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// One listener's state: the epoll set of its socket, the events it waits on and the accepted connections
// that wait for their first bytes, oldest first (all have the same time-out, so that is also the order in
// which they expire); then the connections whose bytes came and that wait for a worker.
class Listener {
 public:
  explicit Listener(const ListenerSpec& spec)
      : spec_(spec), backoff_(spec.backoff_min_ms, spec.backoff_max_ms) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool open();
  void run();

 private:
  struct Idle {
    UniqueFd conn;
    Clock::time_point expiry;
  };

  bool may_accept(Clock::time_point now) const;
  bool may_accept(Clock::time_point now, bool paused, bool room) const;
  void watch(int fd, bool wanted, bool& watched);
  void update_watches(Clock::time_point now);
  int timeout_ms(Clock::time_point now) const;
  void accept_one(Clock::time_point now);
  UniqueFd accept_making_room();
  bool close_oldest_silent();
  UniqueFd leave_reserve(UniqueFd conn);
  void wait_for_first_bytes(UniqueFd conn, Clock::time_point now);
  void take_ready(int fd);
  void expire_idle(Clock::time_point now);
  void queue(UniqueFd conn, bool expired);
  void hand_over(Clock::time_point now);
  void fail_for_a_while(Clock::time_point now);
  bool sleep_after_failure();
  void closed_here();

  const ListenerSpec& spec_;
  UniqueFd epoll_;
  std::list<Idle> idle_;
  std::unordered_map<int, std::list<Idle>::iterator> idle_by_fd_;
  std::deque<Job> waiting_;
  Backoff backoff_;
  Clock::time_point resume_at_{};  // after a failure nothing is accepted or handed over before then
  const int reserve_start_ = reserve_start();
  bool listen_watched_ = false, gate_watched_ = false, room_watched_ = false, unwatched_watched_ = false;
};

Listener::~Listener() {
  std::size_t left = idle_.size() + waiting_.size();
  if (spec_.inbox) left += spec_.inbox->close().size();  // closed as they go out of scope
  for (std::size_t i = 0; i < left; ++i) closed_here();
}

bool Listener::open() {
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = spec_.stop_fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, spec_.stop_fd, &ev) != 0) return false;
  // The others are watched only while they matter: each stays readable for as long as its state lasts.
  ev.events = 0;
  for (int fd :
       {spec_.listen_fd, spec_.gate != nullptr ? spec_.gate->open_fd() : -1, spec_.pool->room_fd()}) {
    ev.data.fd = fd;
    if (fd >= 0 && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  }
  if (spec_.inbox) {  // readable while it holds a connection
    spec_.inbox->reserve_start.store(reserve_start_, std::memory_order_relaxed);
    ev.data.fd = spec_.pool->unwatched_fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) return false;
    ev.events = EPOLLIN;
    ev.data.fd = spec_.inbox->fd();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ev.data.fd, &ev) != 0) return false;
  }
  return true;
}

void Listener::run() {
  if (spec_.pipe) log_write(0, LOG_TRACE, "A named pipe created successfully\n");
  constexpr int kEvents = 64;
  epoll_event events[kEvents];
  for (;;) {
    Clock::time_point now = Clock::now();
    expire_idle(now);
    hand_over(now);
    if (spec_.inbox) spec_.inbox->connections_wait.store(!waiting_.empty(), std::memory_order_release);
    update_watches(now);
    const int n = ::epoll_wait(epoll_.get(), events, kEvents, timeout_ms(now));
    if (n < 0 && errno != EINTR && !sleep_after_failure()) return;
    // The wait may have lasted long: a connection handed over now has its whole time-out from now.
    now = Clock::now();
    bool pending = false, handed = false;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == spec_.stop_fd) return;
      if (fd == spec_.listen_fd) {
        pending = true;
      } else if (idle_by_fd_.count(fd) != 0) {
        take_ready(fd);
      } else if (spec_.inbox && fd == spec_.inbox->fd()) {
        handed = true;
      }  // else the gate opened, a worker came free or none watches: the next round sees it
    }
    // New connections only after this round's events: making room may close a waiting connection and give
    // its descriptor to a new one, which a later event of the round would then seem to name.
    if (handed)
      for (UniqueFd& conn : spec_.inbox->take()) wait_for_first_bytes(std::move(conn), now);
    // Checked again: a pause that came while this listener slept leaves the connection in the queue.
    if (pending && may_accept(now)) accept_one(now);
  }
}

bool Listener::may_accept(Clock::time_point now) const {
  return may_accept(now, spec_.gate != nullptr && spec_.gate->paused(), spec_.pool->has_room());
}

bool Listener::may_accept(Clock::time_point now, bool paused, bool room) const {
  return !paused && waiting_.empty() && room && now >= resume_at_;
}

void Listener::watch(int fd, bool wanted, bool& watched) {
  if (fd < 0 || wanted == watched) return;
  epoll_event ev{};
  ev.events = wanted ? uint32_t{EPOLLIN} : 0u;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0) watched = wanted;
}

void Listener::update_watches(Clock::time_point now) {
  // The pause and the room are read once for all the watches: read again, a worker freed (or a continue) in
  // between left neither the listening socket nor the event that would have changed it watched.
  const bool paused = spec_.gate != nullptr && spec_.gate->paused();
  const bool room = spec_.pool->has_room();
  // While an idle worker watches the socket, the connection wakes that worker alone: it serves it itself.
  const bool by_worker = spec_.inbox && spec_.pool->watched();
  watch(spec_.listen_fd, may_accept(now, paused, room) && !by_worker, listen_watched_);
  if (spec_.inbox) watch(spec_.pool->unwatched_fd(), by_worker, unwatched_watched_);
  if (spec_.gate != nullptr) watch(spec_.gate->open_fd(), paused, gate_watched_);
  // Waiting connections need the room even when the pool has it already: then the wait returns at once.
  const bool room_matters = !room || !waiting_.empty();
  watch(spec_.pool->room_fd(), room_matters && now >= resume_at_, room_watched_);
}

int Listener::timeout_ms(Clock::time_point now) const {
  int timeout = -1;
  if (!idle_.empty()) timeout = ms_until(idle_.front().expiry, now);
  if (now < resume_at_) {
    const int left = ms_until(resume_at_, now);
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  return timeout;
}

void Listener::accept_one(Clock::time_point now) {
  UniqueFd conn = accept_making_room();
  if (!conn) {
    const int err = errno;
    if (nothing_waited(err)) return;
    if (spec_.pipe) log_write(0, LOG_TRACE, "Can not build connection with the client\n");
    // Out of descriptors or memory: accepting again at once would only spin.
    if (!connection_error(err)) fail_for_a_while(now);
    return;
  }
  note_accepted(spec_, conn.get());
  // Waiting for a worker or served, it would hold a descriptor kept back for the requests being served.
  if (conn.get() >= reserve_start_) conn = leave_reserve(std::move(conn));
  // A relay mostly sends at once: then the connection goes straight on, without a round in the epoll set.
  if (read_would_not_block(conn.get())) {
    queue(std::move(conn), false);
  } else {
    wait_for_first_bytes(std::move(conn), now);
  }
}

// Out of descriptors, the oldest connection that has sent nothing yet gives its own to the next in the queue,
// which may well be a client with its request: silent clients held open cannot keep working ones out.
UniqueFd Listener::accept_making_room() {
  UniqueFd conn = accept_connection(spec_.listen_fd);
  while (!conn && out_of_descriptors(errno) && close_oldest_silent())
    conn = accept_connection(spec_.listen_fd);
  return conn;
}

// A connection that sent nothing and took a reserved descriptor: the oldest such connection closes and this
// one moves into the descriptor so freed (the lowest free one), which leaves the reserve as it was.
UniqueFd Listener::leave_reserve(UniqueFd conn) {
  if (!close_oldest_silent()) return conn;
  UniqueFd lower(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  return lower ? std::move(lower) : std::move(conn);  // the other closes here
}

bool Listener::close_oldest_silent() {
  if (idle_.empty()) return false;
  const int saved = errno;
  UniqueFd conn = std::move(idle_.front().conn);
  idle_by_fd_.erase(conn.get());
  idle_.pop_front();
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.get(), nullptr);
  conn.reset();
  closed_here();
  log_write(0, LOG_TRACE, "Out of descriptors: closed the oldest connection that sent nothing\n");
  errno = saved;
  return true;
}

void Listener::wait_for_first_bytes(UniqueFd conn, Clock::time_point now) {
  if (conn.get() >= reserve_start_) conn = leave_reserve(std::move(conn));
  const int fd = conn.get();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    queue(std::move(conn), false);  // its worker waits for the bytes instead, within the receive time-out
    return;
  }
  idle_.push_back({std::move(conn), now + std::chrono::milliseconds(spec_.idle_timeout_ms)});
  idle_by_fd_.emplace(fd, std::prev(idle_.end()));
}

void Listener::take_ready(int fd) {
  const auto found = idle_by_fd_.find(fd);
  UniqueFd conn = std::move(found->second->conn);
  idle_.erase(found->second);
  idle_by_fd_.erase(found);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  queue(std::move(conn), false);
}

void Listener::expire_idle(Clock::time_point now) {
  while (!idle_.empty() && idle_.front().expiry <= now) {
    UniqueFd conn = std::move(idle_.front().conn);
    idle_by_fd_.erase(conn.get());
    idle_.pop_front();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.get(), nullptr);
    queue(std::move(conn), true);
  }
}

void Listener::queue(UniqueFd conn, bool expired) {
  Job job = spec_.make_job(std::move(conn), expired);
  if (job) {
    waiting_.push_back(std::move(job));
  } else {
    closed_here();
  }
}

void Listener::hand_over(Clock::time_point now) {
  if (now < resume_at_) return;
  while (!waiting_.empty()) {
    switch (spec_.pool->try_submit(waiting_.front())) {
      case Submitted::kRunning:
        waiting_.pop_front();
        backoff_.reset();
        break;
      case Submitted::kFull:
        return;  // the room event wakes this listener
      case Submitted::kFailed:
        waiting_.pop_front();  // the pool dropped the job and its connection
        closed_here();
        log_write(0, LOG_ERROR, "Can't start a worker thread for the connection\n");
        fail_for_a_while(now);
        return;
    }
  }
}

void Listener::fail_for_a_while(Clock::time_point now) {
  resume_at_ = now + backoff_.next();
}

// Waits on the stop event alone, for when the epoll set itself fails; false when stopped meanwhile.
bool Listener::sleep_after_failure() {
  pollfd p{spec_.stop_fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(backoff_.next().count()));
  return !(rc > 0 && p.revents != 0);
}

// A connection that ends here, not in a worker.
void Listener::closed_here() {
  if (spec_.counted) connection_count_down();
}

}  // namespace

bool ListenerInbox::put(UniqueFd conn) {
  std::lock_guard lock(mutex_);
  if (ended_.load(std::memory_order_relaxed)) return false;
  conns_.push_back(std::move(conn));
  event_.set();
  return true;
}

std::vector<UniqueFd> ListenerInbox::take() {
  std::lock_guard lock(mutex_);
  event_.reset();
  return std::exchange(conns_, {});
}

std::vector<UniqueFd> ListenerInbox::close() {
  std::lock_guard lock(mutex_);
  ended_.store(true, std::memory_order_release);
  event_.reset();
  return std::exchange(conns_, {});
}

Job take_waiting_connection(const ListenerSpec& spec) {
  // A listener that has ended (stopped or failed) leaves its socket unserved, by workers too.
  if (!spec.inbox || spec.inbox->ended() || (spec.gate != nullptr && spec.gate->paused()) ||
      spec.inbox->connections_wait.load(std::memory_order_acquire))
    return Job();
  // Connections without their first bytes go to the listener and the next one is tried, a few at most, so
  // that a burst of silent clients does not keep the worker from going idle.
  constexpr int kTakes = 16;
  for (int take = 0; take < kTakes; ++take) {
    UniqueFd conn = accept_connection(spec.listen_fd);
    if (!conn) {
      // A failure other than an empty queue is the listener's to handle: it meets it on its next accept.
      if (!nothing_waited(errno) && spec.pipe)
        log_write(0, LOG_TRACE, "Can not build connection with the client\n");
      return Job();
    }
    note_accepted(spec, conn.get());
    // Among the descriptors kept back, only the listener can make room below them (it holds the silent
    // connections): the connection goes to it, and this worker takes no more, which would land there too.
    const bool kept_back = conn.get() >= spec.inbox->reserve_start.load(std::memory_order_relaxed);
    if (!kept_back && read_would_not_block(conn.get())) {
      if (Job job = spec.make_job(std::move(conn), false)) return job;
      if (spec.counted) connection_count_down();  // no job: the connection is closed here
      continue;
    }
    if (!spec.inbox->put(std::move(conn)) && spec.counted) connection_count_down();  // the listener ended
    if (kept_back) break;
  }
  return Job();
}

void run_listener(const ListenerSpec& spec) {
  Listener listener(spec);
  if (!listener.open()) {
    log_write(0, LOG_ERROR, "Can't wait for connections: the listener ends\n");
    return;
  }
  listener.run();
}

}  // namespace vyx
