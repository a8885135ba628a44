// The watchdog's cancels on a private PostgreSQL cluster: a cancel held back (it waits for the test) while
// the statement's request goes on. The driver calls of this binary pass through counters here, so that a call
// on the statement or its connection beside a cancel shows.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "database/data_source.h"
#include "database/sql_exec.h"
#include "database/test_request.h"
#include "tests/support/eventually.h"

namespace vyx {
namespace {

// The handles a cancel is out on, and the calls other threads made on them meanwhile.
std::atomic<SQLHANDLE> g_watched_statement{nullptr};
std::atomic<SQLHANDLE> g_watched_connection{nullptr};
std::atomic<bool> g_counting{false};
std::atomic<int> g_calls_beside{0};
thread_local bool t_cancelling = false;

void note_call(SQLHANDLE handle) {
  if (!g_counting.load() || t_cancelling || handle == nullptr) return;
  if (handle == g_watched_statement.load() || handle == g_watched_connection.load()) ++g_calls_beside;
}

// Cancels that wait until the test lets them go on; then the driver's own cancel runs.
class HeldCancels {
 public:
  HeldCancels() {
    instance_ = this;
    set_cancel_call_for_tests(&held_cancel);
  }
  ~HeldCancels() {
    release();
    // The threads still out return before the state they use goes.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    set_cancel_call_for_tests(nullptr);
    instance_ = nullptr;
  }
  HeldCancels(const HeldCancels&) = delete;
  HeldCancels& operator=(const HeldCancels&) = delete;

  // Waits until `n` cancels have started; false when they have not within the test's own bound.
  bool wait_started(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void release() {
    g_counting.store(false);
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // What the driver's cancel answered, once all have returned.
  SQLRETURN last_answer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    return answer_;
  }

 private:
  static SQLRETURN held_cancel(SQLHSTMT statement) {
    HeldCancels& self = *instance_;
    t_cancelling = true;
    {
      std::unique_lock lock(self.mutex_);
      ++self.started_;
      ++self.running_;
      g_watched_statement.store(statement);
      g_counting.store(true);
      self.changed_.notify_all();
      self.changed_.wait(lock, [&] { return self.released_; });
    }
    const SQLRETURN answer = SQLCancel(statement);
    std::lock_guard lock(self.mutex_);
    self.answer_ = answer;
    --self.running_;
    self.changed_.notify_all();
    return answer;
  }

  static inline HeldCancels* instance_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0, running_ = 0;
  bool released_ = false;
  SQLRETURN answer_ = SQL_SUCCESS;
};

using test::TestRequest;

class Cancel : public test::PostgresSourceTest {
 protected:
  Cancel() : PostgresSourceTest("id INTEGER PRIMARY KEY") {}
  void TearDown() override {
    g_counting.store(false);
    g_watched_statement.store(nullptr);
    g_watched_connection.store(nullptr);
    g_calls_beside.store(0);
    PostgresSourceTest::TearDown();
  }

  static int exec(TestRequest& req, const std::string& sql) {
    QueryRecord q;
    q.sql = sql;
    return do_sql(req.ctx, q);
  }
  // A request on the data source whose backend is known: its reply so far is the pid's row.
  struct Request {
    TestRequest req;
    pid_t backend = -1;
    std::size_t seen = 0;
    std::string reply_after() const { return req.reply().substr(seen); }
  };
  void start(Request& r) {
    ASSERT_EQ(use_data_source(r.req.ctx, dsn_), 1);
    ASSERT_EQ(exec(r.req, "SELECT pg_backend_pid()"), 1);
    r.backend = std::stoi(r.req.reply().substr(1));
    r.seen = r.req.reply().size();
  }
  bool pool_has_no_cancel_out() {
    return test::eventually([this] { return data_source_status(dsn_).cancels_out == 0; });
  }
};

// A statement whose server stops answering runs past its time-out; its cancel does not return before the
// connection is cut. Meanwhile the request makes no call on the statement or its connection, counts the
// statement as failed, even where the server answers once the cancel is out, and gives the connection up:
// the cancel, when it returns, finds its handles still there, and they are freed then. While it is out, the
// cancel holds its place among the pool's connections.
TEST_F(Cancel, AStatementWhoseCancelIsOutGetsNoCallAndFails) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "the server answers once the cancel is out" : "the server answers nothing");
    set_pool_limits({.max_connections = 1, .wait_ms = 0, .statement_timeout_ms = 500});
    g_calls_beside.store(0);
    std::optional<HeldCancels> held(std::in_place);
    Request r;
    start(r);
    g_watched_connection.store(current_connection(r.req.ctx)->handle());
    test::Stopped stopped(r.backend);
    std::future<int> ran = std::async(std::launch::async, [&] { return exec(r.req, "SELECT 7"); });
    ASSERT_TRUE(held->wait_started(1));
    if (answers) stopped.resume();
    // A bound for the test's own sake only.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0);
    EXPECT_EQ(r.reply_after().rfind("[page 10023]", 0), 0u) << r.req.reply();
    EXPECT_TRUE(database_session(r.req.ctx).current->broken);
    EXPECT_TRUE(current_connection(r.req.ctx)->given_up());
    r.req.ctx.database.reset();  // the lease goes back: the connection is not used again
    const PoolStatus out = data_source_status(dsn_);
    EXPECT_EQ(out.cancels_out, 1);
    EXPECT_EQ(out.total, 0);
    {
      TestRequest refused;  // the one connection allowed is the cancel's
      EXPECT_EQ(use_data_source(refused.ctx, dsn_), 0);
    }
    EXPECT_EQ(g_calls_beside.load(), 0);
    stopped.resume();
    held->release();
    EXPECT_NE(held->last_answer(), SQL_INVALID_HANDLE);  // not freed under the cancel
    held.reset();
    EXPECT_TRUE(pool_has_no_cancel_out());
    TestRequest after;
    ASSERT_EQ(use_data_source(after.ctx, dsn_), 1);
    EXPECT_EQ(exec(after, "SELECT 8"), 1) << after.reply();
    // The given-up connection has gone with its cancel: its backend has ended.
    EXPECT_TRUE(test::eventually([&] {
      return direct_->rows("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " +
                           std::to_string(r.backend)) == std::vector<std::string>{"0"};
    }));
  }
}

// Past the data source's bound of cancels out, a statement past its time-out has its connection cut at
// once, without a cancel of its own.
TEST_F(Cancel, PastTheBoundOfCancelsOutTheConnectionIsCutAtOnce) {
  set_pool_limits({.max_connections = 4, .statement_timeout_ms = 500, .max_cancels_out = 1});
  HeldCancels held;
  Request first, second;
  start(first);
  start(second);
  test::Stopped stopped_first(first.backend);
  test::Stopped stopped_second(second.backend);
  EXPECT_EQ(exec(first.req, "SELECT 1"), 0);
  EXPECT_EQ(data_source_status(dsn_).cancels_out, 1);
  EXPECT_EQ(exec(second.req, "SELECT 2"), 0);
  EXPECT_EQ(held.started(), 1);
  for (Request* r : {&first, &second}) {
    EXPECT_EQ(r->reply_after().rfind("[page 10023]", 0), 0u) << r->req.reply();
    EXPECT_TRUE(database_session(r->req.ctx).current->broken);
  }
  EXPECT_FALSE(current_connection(second.req.ctx)->given_up());  // cut, with no cancel to wait for
  stopped_first.resume();
  stopped_second.resume();
  held.release();
  EXPECT_TRUE(pool_has_no_cancel_out());
}

}  // namespace
}  // namespace vyx

// ---- the driver calls of this binary, counted on their way to the driver manager

namespace {
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

#define VYX_COUNTED(name, handle, params, args)                          \
  SQLRETURN SQL_API name params {                                        \
    static const auto forward = real<SQLRETURN(SQL_API*) params>(#name); \
    vyx::note_call(handle);                                              \
    return forward args;                                                 \
  }

extern "C" {
VYX_COUNTED(SQLGetDiagField, Handle,
            (SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber, SQLSMALLINT DiagIdentifier,
             SQLPOINTER DiagInfo, SQLSMALLINT BufferLength, SQLSMALLINT* StringLength),
            (HandleType, Handle, RecNumber, DiagIdentifier, DiagInfo, BufferLength, StringLength))
VYX_COUNTED(SQLGetDiagRec, Handle,
            (SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber, SQLCHAR* Sqlstate,
             SQLINTEGER* NativeError, SQLCHAR* MessageText, SQLSMALLINT BufferLength,
             SQLSMALLINT* TextLength),
            (HandleType, Handle, RecNumber, Sqlstate, NativeError, MessageText, BufferLength, TextLength))
VYX_COUNTED(SQLFreeStmt, StatementHandle, (SQLHSTMT StatementHandle, SQLUSMALLINT Option),
            (StatementHandle, Option))
VYX_COUNTED(SQLFreeHandle, Handle, (SQLSMALLINT HandleType, SQLHANDLE Handle), (HandleType, Handle))
VYX_COUNTED(SQLGetConnectAttr, ConnectionHandle,
            (SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER BufferLength,
             SQLINTEGER* StringLength),
            (ConnectionHandle, Attribute, Value, BufferLength, StringLength))
VYX_COUNTED(SQLSetConnectAttr, ConnectionHandle,
            (SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength),
            (ConnectionHandle, Attribute, Value, StringLength))
VYX_COUNTED(SQLEndTran, Handle, (SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType),
            (HandleType, Handle, CompletionType))
VYX_COUNTED(SQLExecDirect, StatementHandle,
            (SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength),
            (StatementHandle, StatementText, TextLength))
VYX_COUNTED(SQLFetch, StatementHandle, (SQLHSTMT StatementHandle), (StatementHandle))
VYX_COUNTED(SQLGetData, StatementHandle,
            (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
             SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind),
            (StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind))
VYX_COUNTED(SQLNumResultCols, StatementHandle, (SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount),
            (StatementHandle, ColumnCount))
VYX_COUNTED(SQLRowCount, StatementHandle, (SQLHSTMT StatementHandle, SQLLEN* RowCount),
            (StatementHandle, RowCount))
VYX_COUNTED(SQLDisconnect, ConnectionHandle, (SQLHDBC ConnectionHandle), (ConnectionHandle))
VYX_COUNTED(SQLGetInfo, ConnectionHandle,
            (SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType, SQLPOINTER InfoValue, SQLSMALLINT BufferLength,
             SQLSMALLINT* StringLength),
            (ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength))
VYX_COUNTED(SQLBindCol, StatementHandle,
            (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
             SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind),
            (StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind))
VYX_COUNTED(SQLAllocHandle, InputHandle,
            (SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandle),
            (HandleType, InputHandle, OutputHandle))
}
