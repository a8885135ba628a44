#include "database/data_source_retries.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "database/data_source_pool.h"
#include "runtime/config.h"
#include "runtime/log.h"

namespace vyx {
namespace {

// The running background, if any: wake-ups and attempts reach it through here.
std::mutex g_running_mutex;
DataSourceRetries* g_running = nullptr;

// An attempt ended: the background looks again at the next tries.
void wake_retries() {
  std::lock_guard registry(g_running_mutex);
  if (g_running != nullptr) g_running->wake();
}

// A first attempt: the data source is marked as being connected.
using Attempt = PoolLogin;

// Under the pool's lock: marks it as being connected, its slot counted; false when it is connected or
// another attempt has it.
bool claim(DataSourcePool& pool) {
  if (pool.state == DS_CONNECTED || pool.connecting) return false;
  pool.connecting = true;
  ++pool.total;
  return true;
}

// An attempt that will not run gives its claim up; `wait` puts its next try one wait away.
void release_claim(const Attempt& attempt, bool wait) {
  DataSourcePool& pool = *attempt.pool;
  std::lock_guard lock(pool.mutex);
  pool.connecting = false;
  --pool.total;
  if (wait) schedule_retry(pool);
  pool.tried.notify_all();
}

// Claims the configured data source's pool for an attempt; `fresh`: its wait goes back to the first.
std::optional<Attempt> claim_entry(const DataSourceEntry& entry, bool fresh) {
  DataSourcePool& pool = find_or_make_pool(entry.name);
  std::lock_guard lock(pool.mutex);
  if (!claim(pool)) return std::nullopt;
  if (fresh) pool.retry_wait_ms = 0;
  return Attempt{&pool, entry.name, entry.user_id, entry.password, pool.generation};
}

// Runs a claimed attempt and keeps its outcome; the background is told of the next try.
void run_attempt(const Attempt& attempt, bool announce) {
  // Attempts run side by side: each line is whole and names its data source.
  if (announce) log_line(0, LOG_TRACE, "Connecting with Datasource ", attempt.name);
  OdbcDiag diag;
  std::unique_ptr<OdbcConnection> connection =
      open_connection(*attempt.pool, attempt.user_id, attempt.password, login_timeout_seconds(), &diag);
  keep_login(attempt, std::move(connection), diag);
  wake_retries();
}

// Runs a claimed attempt in the running background; while none runs the claim is given up.
void launch_in_background(Attempt attempt) {
  std::lock_guard registry(g_running_mutex);
  if (g_running == nullptr) {
    release_claim(attempt, false);
    return;
  }
  g_running->launch(std::move(attempt));
}

// Starts every configured data source's try that is due; the time of the earliest one still to come.
std::optional<std::chrono::steady_clock::time_point> launch_due_attempts() {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const DataSourceEntry& entry : config->data_sources) {
    DataSourcePool& pool = find_or_make_pool(entry.name);
    std::unique_lock lock(pool.mutex);
    if (pool.state == DS_CONNECTED || pool.connecting) continue;
    if (pool.next_try > now) {
      if (!next || pool.next_try < *next) next = pool.next_try;
      continue;
    }
    claim(pool);
    const uint32_t generation = pool.generation;
    lock.unlock();
    launch_in_background(Attempt{&pool, entry.name, entry.user_id, entry.password, generation});
  }
  return next;
}

}  // namespace

int connect_data_source(std::string_view name, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& password) {
  DataSourcePool& pool = find_or_make_pool(name);
  uint32_t generation = 0;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.state == DS_CONNECTED) return 1;
    // Another attempt runs already (a reload during the start's): its outcome stands.
    if (!claim(pool)) return 0;
    generation = pool.generation;
  }
  run_attempt(Attempt{&pool, std::string(name), user_id, password, generation}, true);
  return data_source_status(name).state == DS_CONNECTED ? 1 : 0;
}

DataSourceAttempts::DataSourceAttempts() {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  for (const DataSourceEntry& entry : config->data_sources) {
    if (std::optional<Attempt> attempt = claim_entry(entry, false)) attempts_.push_back(std::move(*attempt));
  }
}

DataSourceAttempts::~DataSourceAttempts() {
  for (const Attempt& attempt : attempts_) release_claim(attempt, false);
}

void DataSourceAttempts::run() {
  std::vector<Attempt> attempts = std::move(attempts_);
  attempts_.clear();
  // Side by side: a data source that does not answer holds up only its own attempt.
  std::vector<Thread> threads;
  threads.reserve(attempts.size());
  for (const Attempt& attempt : attempts) {
    auto connect = [&attempt] { run_attempt(attempt, true); };
    Thread& thread = threads.emplace_back();
    if (!thread.start(connect)) connect();
  }
  // `threads` joins each on leaving.
}

void connect_all_data_sources() {
  DataSourceAttempts().run();
}

void retry_data_sources_now() {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  close_removed_data_sources(*config);
  for (const DataSourceEntry& entry : config->data_sources) {
    if (std::optional<Attempt> attempt = claim_entry(entry, true)) {
      log_line(0, LOG_TRACE, "Connecting with Datasource ", entry.name);
      launch_in_background(std::move(*attempt));
    }
  }
}

DataSourceRetries::DataSourceRetries() {
  {
    std::lock_guard registry(g_running_mutex);
    if (g_running != nullptr) return;  // one at a time in the process
    g_running = this;
  }
  if (!thread_.start([this] { run_loop(); })) request_stop();
}

DataSourceRetries::~DataSourceRetries() {
  request_stop();
  thread_.stop();
  std::unique_lock lock(thread_.mutex());
  thread_.changed().wait(lock, [this] { return under_way_ == 0; });
}

void DataSourceRetries::request_stop() {
  {
    std::lock_guard registry(g_running_mutex);
    if (g_running == this) g_running = nullptr;
  }
  thread_.request_stop();
}

bool DataSourceRetries::wait_stopped(std::chrono::milliseconds limit) {
  request_stop();
  thread_.stop();  // at once: the loop never waits for a login
  std::unique_lock lock(thread_.mutex());
  return thread_.changed().wait_for(lock, std::max(limit, std::chrono::milliseconds(0)),
                                    [this] { return under_way_ == 0; });
}

void DataSourceRetries::wake() {
  std::lock_guard lock(thread_.mutex());
  woken_ = true;
  thread_.changed().notify_all();
}

void DataSourceRetries::launch(Attempt attempt) {
  {
    std::lock_guard lock(thread_.mutex());
    ++under_way_;
  }
  const auto ended = [this] {
    std::lock_guard lock(thread_.mutex());
    --under_way_;
    thread_.changed().notify_all();
  };
  Thread thread;
  if (thread.start([attempt, ended] {
        run_attempt(attempt, false);
        ended();
      })) {
    thread.detach();  // counted in under_way_ until it ends; the destructor waits for it
    return;
  }
  release_claim(attempt, true);
  ended();
}

// Never logs in itself, so that a stop ends it at once. A page that finds a data source down marks it so
// and sets its next try without calling up here: the loop looks again at least every first wait.
void DataSourceRetries::run_loop() {
  for (;;) {
    const auto next = launch_due_attempts();
    const auto look_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_first_ms());
    std::unique_lock lock(thread_.mutex());
    const auto woken = [this] { return thread_.stop_requested() || woken_; };
    thread_.changed().wait_until(lock, next ? std::min(*next, look_again) : look_again, woken);
    if (thread_.stop_requested()) return;
    woken_ = false;
  }
}

}  // namespace vyx
