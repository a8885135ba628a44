#include "database/data_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "database/data_source_pool.h"
#include "database/sql_error.h"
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

void give_back_busy_place(DataSourcePool& pool) {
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

// Under the pool's lock: the pool is not connected after a failed connection; the failure is logged when the
// state changes, not at each try.
void note_failure(DataSourcePool& pool, const OdbcDiag& diag) {
  const bool changed = pool.state != DS_FAILED;
  pool.state = DS_FAILED;
  schedule_retry(pool);
  pool.tried.notify_all();
  if (!changed) return;
  // One write: the lines of attempts side by side never come between the two.
  const std::string failed = "Error:PreConnection failed for datasource: " + pool.name;
  if (const std::string reason = diagnostic_line(diag); reason.empty())
    log_lines(LOG_ERROR, {failed});
  else
    log_lines(LOG_ERROR, {failed, reason});
}

// Opens one more connection of the pool, its slot already counted in `total`. On failure `failure` (when
// given) holds the driver's diagnostic.
std::unique_ptr<OdbcConnection> open_connection(DataSourcePool& pool, const std::optional<std::string>& user,
                                                const std::optional<std::string>& password,
                                                OdbcDiag* failure) {
  std::shared_ptr<OdbcEnvironment> env;
  {
    std::lock_guard lock(pool.mutex);
    if (pool.env == nullptr) pool.env = OdbcEnvironment::create();
    env = pool.env;
  }
  std::unique_ptr<OdbcConnection> connection =
      OdbcConnection::connect(std::move(env), pool.name, user ? &*user : nullptr,
                              password ? &*password : nullptr, g_login_timeout.load(), failure);
  if (connection != nullptr) {
    pool.cancels_out.bound.store(g_max_cancels_out.load());
    connection->count_cancels_in(&pool.cancels_out);
  }
  return connection;
}

namespace {

// A free connection of the pool: an idle one, else a new one while the pool is below its limit, else the
// first to come back within the wait. Null when none could be had.
std::unique_ptr<ConnectionLease> lease_connection(DataSourcePool& pool, const DataSourceEntry& entry) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_ms.load());
  std::unique_lock lock(pool.mutex);
  for (;;) {
    auto lease = std::make_unique<ConnectionLease>();
    lease->pool = &pool;
    lease->generation = pool.generation;
    if (!pool.idle.empty()) {
      lease->connection = std::move(pool.idle.back());
      pool.idle.pop_back();
      return lease;
    }
    if (pool.total + pool.cancels_out.count.load() < g_max_connections.load()) {
      ++pool.total;
      lock.unlock();
      OdbcDiag diag;
      lease->connection = open_connection(pool, entry.user_id, entry.password, &diag);
      if (lease->connection != nullptr) return lease;
      lock.lock();
      --pool.total;
      pool.freed.notify_one();
      // Its last connection is gone and no new one can be made: the background tries it from now on, and
      // pages no longer wait for a login each.
      if (pool.total == 0 && pool.state == DS_CONNECTED) {
        note_failure(pool, diag);
        lock.unlock();
        wake_retries();
      }
      return nullptr;
    }
    if (pool.freed.wait_until(lock, deadline) == std::cv_status::timeout && pool.idle.empty() &&
        pool.total + pool.cancels_out.count.load() >= g_max_connections.load()) {
      return nullptr;
    }
  }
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

// Whether the pool is connected. While its first attempt to connect is under way (at the start, or after a
// reload added it), the request waits for its end up to the statement time-out, with a place among the
// requests busy with the data source; a data source that failed answers at once, also while the background
// tries it again. False with the page written.
bool await_connected(RequestContext& ctx, DataSourcePool& pool) {
  std::unique_lock lock(pool.mutex);
  if (pool.state == DS_CONNECTED) return true;
  if (pool.connecting && pool.state == DS_NOT_TRIED) {
    if (!take_busy_place(pool)) {
      lock.unlock();
      refuse_busy(ctx, pool);
      return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(statement_timeout_ms());
    pool.tried.wait_until(lock, deadline, [&pool] { return !pool.connecting; });
    give_back_busy_place(pool);
    if (pool.state == DS_CONNECTED) return true;
    if (pool.connecting)
      log_writef(ctx.thread_id, LOG_ERROR, "Error: datasource still connecting after %d ms: %s\n",
                 static_cast<int>(statement_timeout_ms()), pool.name.c_str());
  }
  lock.unlock();
  database_error_page(ctx, msg::kDataSourceUnavailable);
  return false;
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
  if (pool_ != nullptr) give_back_busy_place(*pool_);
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
  std::vector<DataSourcePool*> pools;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [name, pool] : reg.pools) pools.push_back(pool.get());
  }
  for (DataSourcePool* pool : pools) {
    std::vector<std::unique_ptr<OdbcConnection>> closing;
    std::lock_guard lock(pool->mutex);
    closing.swap(pool->idle);
    pool->total -= static_cast<int32_t>(closing.size());
    pool->state = DS_NOT_TRIED;
    ++pool->generation;
    pool->freed.notify_all();
  }
}

namespace {
std::atomic<void (*)()> g_cancels_out_changed{nullptr};
}  // namespace

void on_cancels_out_changed(void (*hook)()) {
  g_cancels_out_changed.store(hook);
}

void note_cancels_out_changed(DataSourcePool& pool) {
  { const std::lock_guard lock(pool.mutex); }  // a request that saw the count full waits on `freed` by now
  pool.freed.notify_all();
  if (void (*const hook)() = g_cancels_out_changed.load()) hook();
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
  set_variable(ctx, "CurDataSource__", name, 0, name_outside);
  DataSourcePool* pool = find_pool(name);
  if (pool == nullptr || !await_connected(ctx, *pool)) return 0;

  DatabaseSession& session = database_session(ctx);
  ConnectionLease* lease = find_lease(session, pool);
  if (lease == nullptr) {
    if (!take_busy_place(*pool)) {
      refuse_busy(ctx, *pool);
      return 0;
    }
    std::unique_ptr<ConnectionLease> fresh = lease_connection(*pool, *entry);
    give_back_busy_place(*pool);
    if (fresh == nullptr) {
      log_writef(ctx.thread_id, LOG_ERROR, "Error: no free connection to datasource: %s\n",
                 pool->name.c_str());
      database_error_page(ctx, msg::kDataSourceUnavailable);
      return 0;
    }
    lease = fresh.get();
    session.leases.push_back(std::move(fresh));
  }
  session.current = lease;

  // A data source first used after a rollback request joins the block too: its statements must not commit
  // while the rest of the block rolls back.
  if (ctx.transaction_state != 0 && !transaction_list_contains(ctx)) {
    if (!lease->connection->set_autocommit(false)) {
      report_sql_error(ctx, SQL_HANDLE_DBC, lease->connection->handle(), msg::kDataSourceUnavailable);
      return 0;
    }
    transaction_list_add(ctx);
  }
  return 1;
}

}  // namespace vyx
