// The real VyxService with a PostgreSQL data source whose server stops answering: pages without a database
// are still served, requests beyond the data source's share of the workers are refused at once, and a
// statement stuck on the silent server ends with its error page once its time-out has passed. Data sources
// whose servers never answer at the start hold up neither the start nor other pages. A server that refuses
// one more login leaves a data source with connections up.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/relay_client.h"
#include "tests/support/silent_peer.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;  // so at most 4 requests may be busy with one data source
constexpr int kTimeoutMs = 1000;
constexpr int kDatabaseClients = 12;
constexpr const char* kRefused = "refused-10020";
constexpr const char* kFailed = "failed-10023";

// The process folders of /proc.
std::vector<std::filesystem::path> process_folders() {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) found.push_back(entry);
  }
  return found;
}

// The cluster's processes: the postmaster (the postgres program started with "-p PORT") and every process
// it started.
std::vector<pid_t> cluster_processes(int port) {
  std::vector<pid_t> found;
  pid_t postmaster = -1;
  for (const std::filesystem::path& folder : process_folders()) {
    std::ifstream cmdline(folder / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[0].ends_with("/postgres") && args[i] == "-p" && args[i + 1] == std::to_string(port))
        postmaster = std::stoi(folder.filename());
    }
  }
  if (postmaster < 0) return found;
  found.push_back(postmaster);
  for (const std::filesystem::path& folder : process_folders()) {
    std::ifstream stat_file(folder / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold blanks, so fields are counted after its ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    if (parent == postmaster) found.push_back(std::stoi(folder.filename()));
  }
  return found;
}

// Stops processes; they go on again when this ends, whatever the test found.
class StoppedProcesses {
 public:
  explicit StoppedProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~StoppedProcesses() { resume(); }
  StoppedProcesses(const StoppedProcesses&) = delete;
  StoppedProcesses& operator=(const StoppedProcesses&) = delete;
  void resume() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

struct Answer {
  RelayReply reply;
  Clock::time_point at;
};

// One request of a page over TCP, its reply awaited at most `wait_ms`.
Answer ask(int port, const std::string& page, int64_t wait_ms) {
  RelayClient client = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
  Answer answer;
  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", page);
  if (client.valid() && set_receive_timeout(client.fd(), wait_ms) && client.send_request(request))
    answer.reply = client.read_reply();
  answer.at = Clock::now();
  return answer;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool holds(const std::shared_future<Answer>& answer, std::string_view text) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
         answer.get().reply.text.find(text) != std::string::npos;
}

// The pages of these tests: site/db prints column v of a query on the data source, site/plain needs none.
void write_pages(const TempDir& site, const std::string& data_source, const std::string& sql) {
  std::filesystem::create_directories(site.file("site"));
  site.write("site/db.vtp", "<vyxdbquery name=\"q\" datasource=\"" + data_source + "\" sql=\"" + sql +
                                "\"><vyxprint query=\"q\">#v#</vyxprint>");
  site.write("site/plain.vtp", "plain-ok");
}

// A PostgreSQL data source of the service and the role it logs in with.
struct Source {
  std::string dsn;
  std::string user{PostgresCluster::kUser};
  std::string password{PostgresCluster::kPassword};
};

// The [ODBC] keys of the data sources.
std::string odbc_keys(const std::vector<Source>& sources) {
  std::string keys;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& source = sources[i];
    const std::string n = std::to_string(i + 1);
    keys += "SQLDataSource" + n + "=" + source.dsn + "\nSQLUserID" + n + "=" + source.user + "\nSQLPassword" +
            n + "=" + source.password + "\n";
  }
  return keys;
}

// Starts the service on the pages of write_pages with the PostgreSQL data sources (the first one that of
// site/db) and the error pages kRefused and kFailed, and sees site/db served.
void start_serving(ServiceProcess& service, const TempDir& site, const std::vector<Source>& sources,
                   std::vector<std::string> extra_args) {
  service.dir().write("vyx_msg.ini", "[ErrorMsg]\n10020c=" + std::string(kRefused) +
                                         "\n10023c=" + std::string(kFailed) + "\n");
  ServiceSetup setup;
  setup.write_messages = false;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\n" + odbc_keys(sources);
  setup.extra_args = std::move(extra_args);
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();
  ASSERT_NE(ask(service.port(), "site/db", 10000).reply.text.find("db-ok"), std::string::npos)
      << service.log();
}

TEST(HungDatabaseServiceTest, OtherPagesAreServedAndStuckStatementsEndAfterTheirTimeOut) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  OdbcConfig::instance().add_postgres("HungPg", cluster.port(), "postgres");
  TempDir site;
  write_pages(site, "HungPg", "SELECT 'db-' || 'ok' AS v");
  ServiceProcess service;
  start_serving(service, site, {{"HungPg"}},
                {"--test-max-workers", std::to_string(kWorkers), "--test-statement-timeout-ms",
                 std::to_string(kTimeoutMs)});
  if (HasFatalFailure()) return;

  const auto wait_until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const auto statements_begun = [&service] { return occurrences(service.log(), "Starting execute SQL"); };

  StoppedProcesses stopped(cluster_processes(cluster.port()));
  // The first request takes the pool's connection and runs its statement into the silent server; the next
  // ones wait for new connections, which the silent server does not make.
  const std::size_t begun = statements_begun();
  const Clock::time_point sent = Clock::now();
  std::vector<std::shared_future<Answer>> answers;
  answers.push_back(std::async(std::launch::async, ask, service.port(), "site/db", 60000).share());
  ASSERT_TRUE(wait_until([&] { return statements_begun() > begun; }, std::chrono::seconds(10)));
  for (int i = 1; i < kDatabaseClients; ++i)
    answers.push_back(std::async(std::launch::async, ask, service.port(), "site/db", 60000).share());
  // Beyond the four busy with the data source, requests are refused at once.
  const auto count = [&answers](std::string_view text) {
    int n = 0;
    for (const std::shared_future<Answer>& a : answers) n += holds(a, text) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return count(kRefused) == kDatabaseClients - kWorkers / 2; },
                         std::chrono::seconds(10)))
      << count(kRefused) << " refused";

  // The workers the data source does not hold serve other pages meanwhile.
  const Clock::time_point asked = Clock::now();
  const Answer plain = ask(service.port(), "site/plain", 5000);
  EXPECT_NE(plain.reply.text.find("plain-ok"), std::string::npos) << plain.reply.error;
  EXPECT_LT(plain.at - asked, std::chrono::seconds(1));

  // The statement that took the pool's connection ends with its page after the time-out, the server still
  // silent; the others busy with the data source wait for a connection to be made.
  EXPECT_TRUE(wait_until([&] { return holds(answers[0], kFailed); }, std::chrono::seconds(10)));
  EXPECT_EQ(count(kFailed), 1);
  if (holds(answers[0], kFailed)) {
    EXPECT_GE(answers[0].get().at - sent, std::chrono::milliseconds(kTimeoutMs));
  }
  // Its cancel, which the stopped server does not answer either, is out: the status line shows it, until
  // the cancel returns once the server goes on.
  const auto status_line_reads = [&service](std::string_view line) {
    while (service.wait_data_sources()) {
      if (service.data_sources() == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(status_line_reads("data sources: 1 of 1 connected, 1 cancel out")) << service.data_sources();

  // Once the server goes on, every request has its whole reply and the data source serves again.
  stopped.resume();
  EXPECT_TRUE(status_line_reads("data sources: 1 of 1 connected")) << service.data_sources();
  for (const std::shared_future<Answer>& a : answers) {
    const Answer& answer = a.get();
    EXPECT_TRUE(answer.reply.ended) << answer.reply.error;
    const std::string& text = answer.reply.text;
    EXPECT_TRUE(text.find("db-ok") != std::string::npos || text.find(kRefused) != std::string::npos ||
                text.find(kFailed) != std::string::npos)
        << text;
  }
  EXPECT_NE(ask(service.port(), "site/db", 30000).reply.text.find("db-ok"), std::string::npos)
      << service.log();
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// Reads the status lines the service writes until one begins with `line` (the cancels out may follow); false
// when none does before the reports stop coming.
bool status_line_begins(ServiceProcess& service, std::string_view line) {
  while (service.wait_data_sources()) {
    if (service.data_sources().starts_with(line)) return true;
  }
  return false;
}

// The server stops while the data source is connected. Pages that find no free connection while one login
// runs into the stopped server wait for that login, at most their statement time-out, instead of each
// waiting for a login of its own; the page that made it stops waiting at its statement time-out too, not at
// the driver's login time-out (30 s). Once the login failed the data source is marked down and the status
// line says so, and its pages answer at once. Once the server goes on, the
// background connects it, the status line says so, and its pages are served.
TEST(HungDatabaseServiceTest, AStoppedServerMarksItsDataSourceDownOnceALoginFailed) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  OdbcConfig::instance().add_postgres("StopPg", cluster.port(), "postgres");
  TempDir site;
  write_pages(site, "StopPg", "SELECT 'db-' || 'ok' AS v");
  ServiceProcess service;
  start_serving(service, site, {{"StopPg"}}, {"--test-statement-timeout-ms", std::to_string(kTimeoutMs)});
  if (HasFatalFailure()) return;

  // Far below the login time-out, far above the statement time-out of a second on a busy machine.
  constexpr auto kPrompt = std::chrono::seconds(12);
  StoppedProcesses stopped(cluster_processes(cluster.port()));
  // The pool's one connection runs its statement into the stopped server and is given up.
  EXPECT_NE(ask(service.port(), "site/db", 60000).reply.text.find(kFailed), std::string::npos);

  // One of these logs in; the others wait for that login, not their own.
  constexpr int kPages = 4;
  const Clock::time_point sent = Clock::now();
  std::vector<std::shared_future<Answer>> answers;
  for (int i = 0; i < kPages; ++i)
    answers.push_back(std::async(std::launch::async, ask, service.port(), "site/db", 90000).share());
  std::vector<Clock::duration> waits;
  for (const std::shared_future<Answer>& a : answers) {
    EXPECT_NE(a.get().reply.text.find(kRefused), std::string::npos) << a.get().reply.text;
    waits.push_back(a.get().at - sent);
  }
  for (int i = 0; i < kPages; ++i) EXPECT_LT(waits[i], kPrompt) << "page " << i;
  // The login itself ends by the statement time-out, in the driver's whole seconds.
  EXPECT_TRUE(status_line_begins(service, "data sources: 0 of 1 connected (StopPg not connected)"))
      << service.data_sources();
  EXPECT_NE(service.log().find("Error:PreConnection failed for datasource: StopPg"), std::string::npos)
      << service.log();

  // Down: its pages answer at once, also while the background tries it again.
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point asked = Clock::now();
    const Answer refused = ask(service.port(), "site/db", 90000);
    EXPECT_NE(refused.reply.text.find(kRefused), std::string::npos) << refused.reply.text;
    EXPECT_LT(refused.at - asked, kPrompt);
  }
  EXPECT_NE(service.log().find("Error: datasource not connected: StopPg"), std::string::npos)
      << service.log();

  stopped.resume();
  EXPECT_TRUE(status_line_begins(service, "data sources: 1 of 1 connected")) << service.data_sources();
  EXPECT_TRUE(eventually(
      [&] { return ask(service.port(), "site/db", 30000).reply.text.find("db-ok") != std::string::npos; },
      std::chrono::seconds(60)))
      << service.log();
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// psql on the cluster as its superuser, rows one a line without alignment.
std::string psql_command(const PostgresCluster& cluster) {
  return "PGPASSWORD='" + std::string(PostgresCluster::kPassword) + "' psql -X -q -A -t -h 127.0.0.1 -p " +
         std::to_string(cluster.port()) + " -U " + std::string(PostgresCluster::kUser) + " -d postgres";
}

// The output of SQL run on the cluster through psql.
std::string psql(const PostgresCluster& cluster, const std::string& sql) {
  const std::string command = psql_command(cluster) + " -c \"" + sql + "\" 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    ::pclose(pipe);
  }
  return output;
}

// A transaction whose commit runs a deferred trigger longer than the statement time-out: the page ends with
// the commit's failure once the time-out has passed, and the row it inserted does not stay, so that sending
// the form again stores it once.
TEST(HungDatabaseServiceTest, ACommitPastItsTimeOutLeavesNoRow) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  ASSERT_EQ(psql(cluster,
                 "CREATE TABLE slowc (id INTEGER); "
                 "CREATE FUNCTION sleep_at_commit() RETURNS trigger AS \\$\\$ BEGIN PERFORM pg_sleep(4); "
                 "RETURN NULL; END \\$\\$ LANGUAGE plpgsql; "
                 "CREATE CONSTRAINT TRIGGER sleep_at_commit AFTER INSERT ON slowc DEFERRABLE INITIALLY "
                 "DEFERRED FOR EACH ROW EXECUTE FUNCTION sleep_at_commit()"),
            "");
  OdbcConfig::instance().add_postgres("SlowPg", cluster.port(), "postgres");
  TempDir site;
  std::filesystem::create_directories(site.file("site"));
  site.write("site/commit.vtp",
             "<vyxdbtransaction><vyxdbquery datasource=\"SlowPg\" sql=\"INSERT INTO slowc VALUES (7)\">"
             "</vyxdbtransaction>stored");
  ServiceProcess service;
  service.dir().write("vyx_msg.ini", "[ErrorMsg]\n10023c=" + std::string(kFailed) + "\n");
  ServiceSetup setup;
  setup.write_messages = false;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\n" + odbc_keys({{"SlowPg"}});
  setup.extra_args = {"--test-statement-timeout-ms", std::to_string(kTimeoutMs)};
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  const Answer answer = ask(service.port(), "site/commit", 30000);
  EXPECT_NE(answer.reply.text.find(kFailed), std::string::npos) << answer.reply.text;
  EXPECT_EQ(answer.reply.text.find("stored"), std::string::npos) << answer.reply.text;
  EXPECT_NE(service.log().find("Error: commit ended after its time-out"), std::string::npos) << service.log();
  // Whatever the server did with the commit is done once no backend runs a statement.
  const auto busy_backends = [&cluster] {
    return psql(cluster,
                "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND "
                "state <> 'idle' AND pid <> pg_backend_pid()");
  };
  EXPECT_TRUE(eventually([&] { return busy_backends() == "0\n"; })) << busy_backends();
  EXPECT_EQ(psql(cluster, "SELECT COUNT(*) FROM slowc"), "0\n");
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// Servers that take the data sources' connections and never answer: both attempts run at once, and while
// they do the service is ready, serves a page without a database and refuses a page of such a data source
// once that page has waited the statement time-out for the attempt. Once the servers go away the attempts
// fail, each logged with the driver's reason, and the data sources' report follows.
TEST(HungDatabaseServiceTest, DataSourcesThatNeverAnswerAtTheStartHoldUpNothing) {
  const std::string names[] = {"SilentPg1", "SilentPg2"};
  std::vector<UniqueFd> silent;
  std::vector<Source> sources;
  for (const std::string& name : names) {
    silent.push_back(tcp_listen("127.0.0.1", 0, 4));
    ASSERT_TRUE(silent.back());
    OdbcConfig::instance().add_postgres(name, bound_port(silent.back().get()), "postgres");
    sources.push_back({name, "postgres", "unused"});
  }
  TempDir site;
  write_pages(site, "SilentPg2", "SELECT 1 AS v");
  ServiceProcess service;
  service.dir().write("vyx_msg.ini", "[ErrorMsg]\n10020c=" + std::string(kRefused) + "\n");
  ServiceSetup setup;
  setup.write_messages = false;
  setup.wait_for_data_sources = false;
  setup.extra_ini = site_template_ini(site.file("site")) + "[ODBC]\n" + odbc_keys(sources);
  setup.extra_args = {"--test-statement-timeout-ms", std::to_string(kTimeoutMs)};
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();
  EXPECT_EQ(service.errors().rfind("ready: ", 0), 0u) << service.errors();

  // Each data source's connection reaches its silent server, which holds it.
  std::vector<UniqueFd> held;
  for (const UniqueFd& listener : silent) {
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << service.log();
    held.push_back(accept_connection(listener.get()));
    ASSERT_TRUE(held.back());
  }
  EXPECT_NE(ask(service.port(), "site/plain", 10000).reply.text.find("plain-ok"), std::string::npos);
  EXPECT_NE(ask(service.port(), "site/db", 10000).reply.text.find(kRefused), std::string::npos);
  // All of it came while both attempts were still waiting for their servers.
  for (const UniqueFd& connection : held) EXPECT_TRUE(still_open(connection.get()));
  EXPECT_EQ(service.log().find("PreConnection failed"), std::string::npos) << service.log();

  held.clear();
  silent.clear();
  ASSERT_TRUE(service.wait_data_sources()) << service.log();
  EXPECT_EQ(service.data_sources(), "data sources: 0 of 2 connected (SilentPg1, SilentPg2 not connected)");
  const std::string log = service.log();
  // Each with the driver's reason.
  for (const std::string& name : names) {
    EXPECT_NE(log.find("Error:PreConnection failed for datasource: " + name + "\nError: SQLSTATE 08001: "),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// A session of the cluster's superuser that holds an advisory lock until release() or the end of this: the
// pages whose statements take it wait meanwhile, each on a connection of its own.
class HeldLock {
 public:
  HeldLock(const PostgresCluster& cluster, int key)
      : session_(::popen((psql_command(cluster) + " >/dev/null 2>&1").c_str(), "w")) {
    if (session_ == nullptr) return;
    std::fprintf(session_, "SELECT pg_advisory_lock(%d);\n", key);
    std::fflush(session_);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held(const PostgresCluster& cluster) const {
    return session_ != nullptr &&
           psql(cluster, "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted") == "1\n";
  }
  // The session ends with its input, and its lock with it.
  void release() {
    if (session_ != nullptr) ::pclose(session_);
    session_ = nullptr;
  }

 private:
  std::FILE* session_;
};

constexpr int kLockKey = 7;

// site/hold waits for the lock of kLockKey on the data source, then prints held-ok.
void write_hold_page(const TempDir& site, const std::string& data_source) {
  site.write("site/hold.vtp",
             "<vyxdbquery name=\"q\" datasource=\"" + data_source +
                 "\" sql=\"SELECT 'held-' || 'ok' AS v FROM (SELECT pg_advisory_xact_lock_shared(" +
                 std::to_string(kLockKey) + ")) AS w\"><vyxprint query=\"q\">#v#</vyxprint>");
}

// The backends of a role on the cluster; `waiting`: only those that wait for a lock.
int backends_of(const PostgresCluster& cluster, const std::string& role, bool waiting = false) {
  const std::string count = psql(cluster, "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = '" + role +
                                              "'" + (waiting ? " AND wait_event_type = 'Lock'" : ""));
  return std::atoi(count.c_str());
}

// The service's role may hold two connections. With both leased by pages waiting for a lock, the next
// page's login is refused: the data source stays up, that page waits for a connection given back and gets
// rows, and so do the pages after it, on the connections the service keeps.
TEST(DataSourceServiceTest, ASourceWithConnectionsStaysUpWhileItsServerRefusesAnotherLogin) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  ASSERT_EQ(psql(cluster, "CREATE ROLE capped LOGIN PASSWORD 'capped-pw' CONNECTION LIMIT 2"), "");
  OdbcConfig::instance().add_postgres("CappedPg", cluster.port(), "postgres");
  TempDir site;
  write_pages(site, "CappedPg", "SELECT 'db-' || 'ok' AS v");
  write_hold_page(site, "CappedPg");
  ServiceProcess service;
  start_serving(service, site, {{"CappedPg", "capped", "capped-pw"}}, {});
  if (HasFatalFailure()) return;

  HeldLock lock(cluster, kLockKey);
  ASSERT_TRUE(eventually([&] { return lock.held(cluster); }));
  std::vector<std::shared_future<Answer>> holders;
  for (int i = 0; i < 2; ++i)
    holders.push_back(std::async(std::launch::async, ask, service.port(), "site/hold", 90000).share());
  ASSERT_TRUE(eventually([&] { return backends_of(cluster, "capped", true) == 2; })) << service.log();

  const std::shared_future<Answer> extra =
      std::async(std::launch::async, ask, service.port(), "site/db", 90000).share();
  ASSERT_TRUE(eventually([&] {
    return service.log().find("too many connections for role") != std::string::npos;
  })) << service.log();
  EXPECT_EQ(service.log().find("PreConnection failed"), std::string::npos) << service.log();
  EXPECT_FALSE(holds(extra, kRefused));

  lock.release();
  for (const std::shared_future<Answer>& holder : holders)
    EXPECT_NE(holder.get().reply.text.find("held-ok"), std::string::npos) << holder.get().reply.text;
  EXPECT_NE(extra.get().reply.text.find("db-ok"), std::string::npos) << extra.get().reply.text;
  for (int i = 0; i < 3; ++i) {
    const Answer next = ask(service.port(), "site/db", 30000);
    EXPECT_NE(next.reply.text.find("db-ok"), std::string::npos) << next.reply.text;
  }
  EXPECT_EQ(backends_of(cluster, "capped"), 2);
  const std::string log = service.log();
  EXPECT_EQ(log.find("PreConnection failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("datasource not connected"), std::string::npos) << log;
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

}  // namespace
}  // namespace vyx::test
