#include "database/data_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "database/data_source_pool.h"
#include "database/sql_error.h"
#include "platform/thread.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/variables.h"

namespace vyx {
namespace {

struct Registry {
  std::mutex mutex;  // guards the map only; never held across a driver call
  std::unordered_map<std::string, std::unique_ptr<DataSourcePool>, NocaseHash, NocaseEqual> pools;
};

// Never destroyed: a worker may still return a lease while the process exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

std::atomic<int32_t> g_max_connections{PoolLimits{}.max_connections};
std::atomic<int32_t> g_wait_ms{PoolLimits{}.wait_ms};
std::atomic<int32_t> g_login_timeout{PoolLimits{}.login_timeout_seconds};
std::atomic<int32_t> g_busy_limit{PoolLimits{}.busy_limit};
std::atomic<int32_t> g_max_cancels_out{PoolLimits{}.max_cancels_out};
std::atomic<int32_t> g_retry_first_ms{PoolLimits{}.retry_first_ms};
std::atomic<int32_t> g_retry_most_ms{PoolLimits{}.retry_most_ms};

// A place among the requests busy with the pool; false when as many as allowed hold one already.
bool take_busy_place(DataSourcePool& pool) {
  if (pool.busy.fetch_add(1, std::memory_order_relaxed) < g_busy_limit.load(std::memory_order_relaxed)) {
    return true;
  }
  pool.busy.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void leave_busy_place(DataSourcePool& pool) {
  pool.busy.fetch_sub(1, std::memory_order_relaxed);
}

// Refuses a request the data source has no place for: it would only wait behind the busy ones.
void refuse_busy(RequestContext& ctx, const DataSourcePool& pool) {
  log_writef(ctx.thread_id, LOG_ERROR, "Error: too many requests busy with datasource: %s\n",
             pool.name.c_str());
  database_error_page(ctx, msg::kDataSourceUnavailable);
}

// The driver's reason for a failed connection as one line, so that the operator sees why; empty when the
// driver gave none.
std::string diagnostic_line(const OdbcDiag& diag) {
  if (diag.sqlstate.empty() && diag.message.empty()) return {};
  std::string message = diag.message;
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  return "Error: SQLSTATE " + diag.sqlstate + ": " + message;
}

}  // namespace

// A rollback counts among the busy requests but is never refused: the connection must be made clean.
bool roll_back_counted(ConnectionLease& lease) {
  bool timed_out = false;
  bool rolled_back = false;
  {
    const DataSourceBusy busy(&lease);
    rolled_back = lease.connection->roll_back(&timed_out);
  }
  if (timed_out) lease.broken = true;
  return rolled_back;
}

DataSourcePool* find_pool(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.pools.find(name);
  return it == reg.pools.end() ? nullptr : it->second.get();
}

DataSourcePool& find_or_make_pool(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.pools.find(name);
  if (it == reg.pools.end()) {
    it = reg.pools.emplace(std::string(name), std::make_unique<DataSourcePool>(name)).first;
  }
  return *it->second;
}

const DataSourceEntry* find_entry(const ServerConfig& config, std::string_view name) {
  for (const DataSourceEntry& entry : config.data_sources) {
    if (equals_nocase(entry.name, name)) return &entry;
  }
  return nullptr;
}

int32_t retry_first_ms() {
  return g_retry_first_ms.load();
}

int32_t retry_most_ms() {
  return g_retry_most_ms.load();
}

// Under the pool's lock: the next try after a failure, its wait half as long again as the last one's, up to
// the most.
void schedule_retry(DataSourcePool& pool) {
  const int32_t first = retry_first_ms();
  const int32_t most = std::max(first, retry_most_ms());
  const int64_t grown = pool.retry_wait_ms == 0 ? first : pool.retry_wait_ms + pool.retry_wait_ms / 2;
  pool.retry_wait_ms = static_cast<int32_t>(std::min<int64_t>(grown, most));
  pool.next_try = std::chrono::steady_clock::now() + std::chrono::milliseconds(pool.retry_wait_ms);
}

namespace {
std::atomic<void (*)()> g_status_changed{nullptr};
}  // namespace

void on_data_source_status_changed(void (*hook)()) {
  g_status_changed.store(hook);
}

void note_status_changed() {
  if (void (*const hook)() = g_status_changed.load()) hook();
}

// Under the pool's lock: the pool is not connected after a failed connection; the failure is logged when the
// state changes, not at each try.
bool note_failure(DataSourcePool& pool, const OdbcDiag& diag) {
  const bool changed = pool.state != DS_FAILED;
  pool.state = DS_FAILED;
  schedule_retry(pool);
  // Pages waiting for an attempt or for a free connection answer at once now.
  pool.tried.notify_all();
  pool.freed.notify_all();
  if (!changed) return false;
  // One write: the lines of attempts side by side never come between the two.
  const std::string failed = "Error:PreConnection failed for datasource: " + pool.name;
  if (const std::string reason = diagnostic_line(diag); reason.empty())
    log_lines(LOG_ERROR, {failed});
  else
    log_lines(LOG_ERROR, {failed, reason});
  return true;
}

bool note_connected(DataSourcePool& pool) {
  const bool changed = pool.state != DS_CONNECTED;
  const int level = pool.state == DS_FAILED ? LOG_ERROR : LOG_TRACE;
  pool.state = DS_CONNECTED;
  pool.retry_wait_ms = 0;
  pool.freed.notify_all();
  pool.tried.notify_all();
  log_line(0, level, "Connection Succeeded for datasource: ", pool.name);
  return changed;
}

int32_t login_timeout_seconds() {
  return g_login_timeout.load();
}

std::unique_ptr<OdbcConnection> open_connection(DataSourcePool& pool, const std::optional<std::string>& user,
                                                const std::optional<std::string>& password,
                                                int32_t login_timeout, OdbcDiag* failure) {
  std::shared_ptr<OdbcEnvironment> env;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.env == nullptr) pool.env = OdbcEnvironment::create();
    env = pool.env;
  }
  std::unique_ptr<OdbcConnection> connection =
      OdbcConnection::connect(std::move(env), pool.name, user ? &*user : nullptr,
                              password ? &*password : nullptr, login_timeout, failure);
  if (connection != nullptr) {
    pool.cancels_out.bound.store(g_max_cancels_out.load());
    connection->count_cancels_in(&pool.cancels_out);
  }
  return connection;
}

namespace {

std::atomic<int32_t> g_running_apart{0};  // work of run_apart not yet ended

// Runs `work` on a thread of its own, so that whoever started it waits for no server; where no thread can
// be made, here.
void run_apart(std::function<void()> work) {
  ++g_running_apart;
  const std::function<void()> counted = [work = std::move(work)] {
    work();
    --g_running_apart;
  };
  Thread thread;
  if (thread.start(counted)) {
    thread.detach();
  } else {
    counted();
  }
}

// Under the pool's lock: a login of one more connection failed. With no working connection left the data
// source is down; else the refusal answers only the pages that wait, and is logged once until a connection
// comes back.
bool note_login_refused(DataSourcePool& pool, const OdbcDiag& diag) {
  const int32_t working = pool.total - pool.opening - (pool.connecting ? 1 : 0);
  if (working <= 0) return note_failure(pool, diag);
  if (!pool.refused) {
    const std::string refused = "Error: login refused for datasource: " + pool.name + ", " +
                                std::to_string(working) + " connections serve on";
    if (const std::string reason = diagnostic_line(diag); reason.empty())
      log_lines(LOG_ERROR, {refused});
    else
      log_lines(LOG_ERROR, {refused, reason});
  }
  pool.refused = true;
  return false;
}

// Under the pool's lock: takes its idle connections out for the caller to close outside it, and has the
// leased ones closed as they come back and the ones being made as their logins end. It is not connected then.
std::vector<std::unique_ptr<OdbcConnection>> close_pool(DataSourcePool& pool) {
  std::vector<std::unique_ptr<OdbcConnection>> closing;
  closing.swap(pool.idle);
  pool.total -= static_cast<int32_t>(closing.size());
  pool.state = DS_NOT_TRIED;
  pool.refused = false;
  ++pool.generation;
  pool.freed.notify_all();
  return closing;
}

std::vector<DataSourcePool*> every_pool() {
  std::vector<DataSourcePool*> pools;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& [name, pool] : reg.pools) pools.push_back(pool.get());
  return pools;
}

}  // namespace

void keep_login(const PoolLogin& login, std::unique_ptr<OdbcConnection> connection, const OdbcDiag& diag) {
  DataSourcePool& pool = *login.pool;
  const bool removed = connection != nullptr && find_entry(*config_snapshot(), login.name) == nullptr;
  bool changed = false;
  {
    std::lock_guard lock(pool.mutex);
    if (login.first) {
      pool.connecting = false;
    } else {
      --pool.opening;
    }
    const bool current = login.generation == pool.generation;
    if (connection != nullptr && current && !removed) {
      pool.idle.push_back(std::move(connection));
      ++pool.logins;
      pool.refused = false;
      if (pool.state != DS_CONNECTED) changed = note_connected(pool);
    } else {
      --pool.total;
      if (connection == nullptr && current)
        changed = login.first ? note_failure(pool, diag) : note_login_refused(pool, diag);
    }
    pool.freed.notify_all();
    pool.tried.notify_all();
  }
  if (connection != nullptr) {
    log_line(0, LOG_TRACE, "Closed the connection of a removed datasource: ", login.name);
    connection.reset();
  }
  if (changed) note_status_changed();
}

void close_removed_data_sources(const ServerConfig& config) {
  std::vector<std::unique_ptr<OdbcConnection>> closing;
  for (DataSourcePool* pool : every_pool()) {
    if (find_entry(config, pool->name) != nullptr) continue;
    std::lock_guard lock(pool->mutex);
    if (pool->total == 0 && pool->state == DS_NOT_TRIED) continue;
    for (auto& connection : close_pool(*pool)) closing.push_back(std::move(connection));
  }
  if (closing.empty()) return;
  run_apart([held = std::make_shared<decltype(closing)>(std::move(closing))] { held->clear(); });
}

namespace {

// Why a request got no connection of a data source.
enum class NoLease {
  kDown,             // known to be down: it answers at once until the background connects it
  kStillConnecting,  // the login it waited for still ran at its statement time-out
  kNoneFree,         // every connection stayed in use through the wait
  kLoginRefused,     // its server refused another login, and none came back within the statement time-out
};

// A page's login waits no longer than the page's statement time-out (whole seconds, at least one), nor than
// the background's.
int32_t page_login_timeout_seconds() {
  const auto statement = static_cast<int32_t>((int64_t{statement_timeout_ms()} + 999) / 1000);
  const int32_t most = g_login_timeout.load();
  return most > 0 ? std::clamp(statement, 1, most) : std::max(statement, 1);
}

// Claims a login for pages, its slot counted in `total`, and runs it on a thread of its own with the lock
// let go meanwhile: a first attempt (the data source is marked as being connected) or one more connection of
// a connected one. Its connection goes to the pool, where the pages that wait for it find it, whether or not
// the page that made it still waits.
void start_login(std::unique_lock<std::mutex>& lock, DataSourcePool& pool, const DataSourceEntry& entry) {
  PoolLogin login{.pool = &pool,
                  .name = entry.name,
                  .user_id = entry.user_id,
                  .password = entry.password,
                  .generation = pool.generation,
                  .first = pool.state != DS_CONNECTED};
  ++pool.total;
  if (login.first) {
    pool.connecting = true;
    log_line(0, LOG_TRACE, "Connecting with Datasource ", pool.name);
  } else {
    ++pool.opening;
  }
  lock.unlock();
  run_apart([login = std::move(login), timeout = page_login_timeout_seconds()] {
    OdbcDiag diag;
    std::unique_ptr<OdbcConnection> connection =
        open_connection(*login.pool, login.user_id, login.password, timeout, &diag);
    keep_login(login, std::move(connection), diag);
  });
  lock.lock();
}

std::unique_ptr<ConnectionLease> take_idle(DataSourcePool& pool) {
  auto lease = std::make_unique<ConnectionLease>();
  lease->pool = &pool;
  lease->generation = pool.generation;
  lease->connection = std::move(pool.idle.back());
  pool.idle.pop_back();
  return lease;
}

// A connection of the pool for a request: an idle one; else, while a login is under way and none succeeded
// since the request came, the end of that login, at most until the statement time-out; else, while the pool
// is below its limit, a login of its own, made on a thread of its own and waited for in the same way; else
// the first connection given back within the wait for a free one (within the statement time-out once the
// server refused a login). A data source known to be down answers at once. One whose first attempt is under
// way (at the start, or after a reload added it) is waited for up to the statement time-out; one configured
// but never tried makes its first attempt here. Null when none could be had, with the reason in `why`.
std::unique_ptr<ConnectionLease> lease_connection(DataSourcePool& pool, const DataSourceEntry& entry,
                                                  NoLease& why) {
  const auto now = std::chrono::steady_clock::now();
  const auto free_deadline = now + std::chrono::milliseconds(g_wait_ms.load());
  const auto attempt_deadline = now + std::chrono::milliseconds(statement_timeout_ms());
  std::unique_lock lock(pool.mutex);
  const uint64_t logins_seen = pool.logins;
  const auto full = [&pool] {
    return pool.total + pool.cancels_out.count.load() >= g_max_connections.load();
  };
  bool first_made = false;  // this request made the data source's first attempt
  bool timed_out = false;   // the last wait ended at its deadline: this look is the last
  for (;;) {
    if (!pool.idle.empty()) return take_idle(pool);
    if (pool.state == DS_FAILED) {
      why = NoLease::kDown;
      return nullptr;
    }
    std::condition_variable* change = &pool.freed;
    auto deadline = attempt_deadline;
    if (pool.connecting) {
      change = &pool.tried;
      why = NoLease::kStillConnecting;
    } else if (pool.state == DS_NOT_TRIED) {
      // Made once: an attempt that kept no connection found its data source removed or closed meanwhile.
      if (first_made) {
        why = NoLease::kDown;
        return nullptr;
      }
      first_made = true;
      start_login(lock, pool, entry);
      continue;
    } else if (pool.opening > 0 && pool.logins == logins_seen) {
      // A login is under way (this page's or another's): a server that does not answer it would not answer
      // another one either.
      why = NoLease::kStillConnecting;
    } else if (full()) {
      deadline = free_deadline;
      why = NoLease::kNoneFree;
    } else if (pool.refused) {
      why = NoLease::kLoginRefused;
    } else if (!timed_out && std::chrono::steady_clock::now() < attempt_deadline) {
      start_login(lock, pool, entry);
      continue;
    } else {
      why = NoLease::kNoneFree;
    }
    if (timed_out) return nullptr;
    timed_out = change->wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

// The page and line of a request that got no connection of the data source.
void refuse_no_lease(RequestContext& ctx, const DataSourcePool& pool, NoLease why) {
  switch (why) {
    case NoLease::kDown:
      log_writef(ctx.thread_id, LOG_ERROR, "Error: datasource not connected: %s\n", pool.name.c_str());
      break;
    case NoLease::kStillConnecting:
      log_writef(ctx.thread_id, LOG_ERROR, "Error: datasource still connecting after %d ms: %s\n",
                 static_cast<int>(statement_timeout_ms()), pool.name.c_str());
      break;
    case NoLease::kNoneFree:
      log_writef(ctx.thread_id, LOG_ERROR, "Error: no free connection to datasource: %s\n",
                 pool.name.c_str());
      break;
    case NoLease::kLoginRefused:
      log_writef(ctx.thread_id, LOG_ERROR,
                 "Error: no free connection to datasource, its server refused another login: %s\n",
                 pool.name.c_str());
      break;
  }
  database_error_page(ctx, msg::kDataSourceUnavailable);
}

// Back to its pool, clean: an open transaction rolled back and automatic commit on. A connection that
// failed, or cannot be made clean, or belongs to a closed generation is closed instead.
void return_lease(ConnectionLease& lease) {
  if (lease.connection == nullptr) return;
  DataSourcePool& pool = *lease.pool;
  bool keep = !lease.broken && !lease.connection->in_doubt();
  if (keep && !lease.connection->autocommit()) {
    keep = roll_back_counted(lease) && lease.connection->set_autocommit(true);
  }
  std::unique_ptr<OdbcConnection> closing;
  {
    std::lock_guard lock(pool.mutex);
    if (keep && lease.generation == pool.generation) {
      pool.idle.push_back(std::move(lease.connection));
    } else {
      closing = std::move(lease.connection);
      --pool.total;
    }
    pool.refused = false;  // the next page that finds none idle may log in again
    pool.freed.notify_one();
  }
  // `closing` disconnects here, outside the pool's lock.
}

ConnectionLease* find_lease(DatabaseSession& session, const DataSourcePool* pool) {
  for (const auto& lease : session.leases) {
    if (lease->pool == pool) return lease.get();
  }
  return nullptr;
}

void destroy_session(DatabaseSession* session) {
  delete session;
}

}  // namespace

DatabaseSession::~DatabaseSession() {
  for (const auto& lease : leases) return_lease(*lease);
}

DatabaseSession& database_session(InterpreterContext& ctx) {
  if (ctx.database == nullptr)
    ctx.database = LayerState<DatabaseSession>(new DatabaseSession, &destroy_session);
  return *ctx.database;
}

OdbcConnection* current_connection(InterpreterContext& ctx) {
  const ConnectionLease* lease = lease_in_use(ctx);
  return lease != nullptr ? lease->connection.get() : nullptr;
}

ConnectionLease* lease_in_use(InterpreterContext& ctx) {
  return ctx.database != nullptr ? ctx.database->current : nullptr;
}

void discard_connection_in_use(InterpreterContext& ctx) {
  if (ctx.database != nullptr && ctx.database->current != nullptr) ctx.database->current->broken = true;
}

LeaseInUse::LeaseInUse(InterpreterContext& ctx, ConnectionLease* lease) {
  if (lease == nullptr) return;
  session_ = &database_session(ctx);
  saved_ = std::exchange(session_->current, lease);
}

LeaseInUse::~LeaseInUse() {
  if (session_ != nullptr) session_->current = saved_;
}

DataSourceBusy::DataSourceBusy(RequestContext& ctx) {
  if (ctx.database == nullptr || ctx.database->current == nullptr) return;
  DataSourcePool& pool = *ctx.database->current->pool;
  if (take_busy_place(pool)) {
    pool_ = &pool;
  } else {
    refuse_busy(ctx, pool);
  }
}

DataSourceBusy::DataSourceBusy(const ConnectionLease* lease) {
  if (lease == nullptr) return;
  pool_ = lease->pool;
  pool_->busy.fetch_add(1, std::memory_order_relaxed);
}

DataSourceBusy::~DataSourceBusy() {
  if (pool_ != nullptr) leave_busy_place(*pool_);
}

void note_connection_failure(InterpreterContext& ctx, SQLSMALLINT handle_type, SQLHANDLE handle) {
  if (ctx.database == nullptr || ctx.database->current == nullptr) return;
  ConnectionLease& lease = *ctx.database->current;
  // A class 08 state, or a driver that reports the connection dead although its state says otherwise (a
  // server that ended the session gives its own state first).
  // A connection given up is not asked (its handles are null then, and is_dead answers unasked).
  if (lease.connection->given_up() || odbc_connection_failed(handle_type, handle) ||
      lease.connection->is_dead()) {
    lease.broken = true;
  }
}

// ---- pools

void set_pool_limits(const PoolLimits& limits) {
  g_max_connections.store(limits.max_connections > 0 ? limits.max_connections : 1);
  g_wait_ms.store(limits.wait_ms >= 0 ? limits.wait_ms : 0);
  g_login_timeout.store(limits.login_timeout_seconds);
  g_busy_limit.store(limits.busy_limit > 0 ? limits.busy_limit : 1);
  g_max_cancels_out.store(std::max(limits.max_cancels_out, 0));
  g_retry_first_ms.store(std::max(limits.retry_first_ms, 1));
  g_retry_most_ms.store(std::max(limits.retry_most_ms, 1));
  set_statement_timeout_ms(limits.statement_timeout_ms);
}

void close_all_data_sources() {
  for (DataSourcePool* pool : every_pool()) {
    std::vector<std::unique_ptr<OdbcConnection>> closing;
    const std::lock_guard lock(pool->mutex);
    closing = close_pool(*pool);
  }
}

int32_t data_source_threads_running() {
  return g_running_apart.load();
}

void note_cancels_out_changed(DataSourcePool& pool) {
  { const std::lock_guard lock(pool.mutex); }  // a request that saw the count full waits on `freed` by now
  pool.freed.notify_all();
  note_status_changed();
}

int32_t cancels_out_everywhere() {
  int32_t count = 0;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const auto& [name, pool] : reg.pools) count += pool->cancels_out.count.load();
  return count;
}

PoolStatus data_source_status(std::string_view name) {
  DataSourcePool* pool = find_pool(name);
  if (pool == nullptr) return {};
  std::lock_guard lock(pool->mutex);
  return {pool->state, static_cast<int32_t>(pool->idle.size()), pool->total, pool->busy.load(),
          pool->cancels_out.count.load()};
}

// ---- use

int use_data_source(RequestContext& ctx, std::string_view name, bool name_outside) {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  const DataSourceEntry* entry = find_entry(*config, name);
  if (entry == nullptr) {
    log_line(ctx.thread_id, LOG_WARNING, "You do not have the right to access the datasource: ", name);
    if (database_error_page(ctx, msg::kDataSourceUnavailable) == 0)
      ctx.channel.reply_write("Do not have the access permission<BR>");
    return 0;
  }
  set_variable(ctx, "CurDataSource__", name, 0, ValueMarks{name_outside});
  // Configured and not made yet (a reload published it a moment ago): its first attempt is made here.
  DataSourcePool& pool = find_or_make_pool(name);

  // A request keeps the connection it holds, also while the data source is marked down.
  DatabaseSession& session = database_session(ctx);
  ConnectionLease* lease = find_lease(session, &pool);
  if (lease == nullptr) {
    if (!take_busy_place(pool)) {
      refuse_busy(ctx, pool);
      return 0;
    }
    NoLease why = NoLease::kDown;
    std::unique_ptr<ConnectionLease> fresh = lease_connection(pool, *entry, why);
    leave_busy_place(pool);
    if (fresh == nullptr) {
      refuse_no_lease(ctx, pool, why);
      return 0;
    }
    lease = fresh.get();
    session.leases.push_back(std::move(fresh));
  }
  session.current = lease;

  // A data source first used after a rollback request joins the block too: its statements must not commit
  // while the rest of the block rolls back.
  if (ctx.transaction_state != 0 && !lease->enlisted) {
    if (!lease->connection->set_autocommit(false)) {
      report_sql_error(ctx, SQL_HANDLE_DBC, lease->connection->handle(), msg::kDataSourceUnavailable);
      return 0;
    }
    lease->enlisted = true;
    session.transaction.push_back(lease);
  }
  return 1;
}

}  // namespace vyx
