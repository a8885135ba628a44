// The real VyxService with data sources that are not there when it starts: a PostgreSQL cluster started after
// the service serves its pages with no reload, a page sent right after the ready line waits for a data
// source that is slow to connect, and a reload that adds a data source whose server never answers holds up
// neither the page that asked for it nor the pages of other data sources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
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

constexpr const char* kRefused = "refused-10020";

// One request of a page over TCP, its reply awaited at most `wait_ms`.
RelayReply ask(int port, const std::string& page, int64_t wait_ms) {
  RelayClient client = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(port));
  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", page);
  if (client.valid() && set_receive_timeout(client.fd(), wait_ms) && client.send_request(request))
    return client.read_reply();
  return {};
}

bool served(const RelayReply& reply, std::string_view text) {
  return reply.ended && reply.text.find(text) != std::string::npos;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// site/db prints column v of a query on the data source; site/plain needs none; site/reload reloads the
// configuration.
void write_pages(const TempDir& site, const std::string& data_source, const std::string& sql) {
  std::filesystem::create_directories(site.file("site"));
  site.write("site/db.vtp", "<vyxdbquery name=\"q\" datasource=\"" + data_source + "\" sql=\"" + sql +
                                "\"><vyxprint query=\"q\">#v#</vyxprint>");
  site.write("site/plain.vtp", "plain-ok");
  site.write("site/reload.vtp", "<vyxinirefresh Password=\"reload-pw\">reloaded");
}

std::string odbc_section(const std::vector<std::string>& names) {
  std::string keys = "[ODBC]\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    keys += "SQLDataSource" + n + "=" + names[i] + "\nSQLUserID" + n + "=" +
            std::string(PostgresCluster::kUser) + "\nSQLPassword" + n + "=" +
            std::string(PostgresCluster::kPassword) + "\n";
  }
  return keys;
}

// A TCP port that nothing listens on now.
int unused_port() {
  const UniqueFd probe = tcp_listen("127.0.0.1", 0, 1);
  return probe ? bound_port(probe.get()) : -1;
}

// Hands each connection on to a server after a delay, as a database that is slow to log in does.
class DelayingProxy {
 public:
  DelayingProxy(int server_port, std::chrono::milliseconds delay)
      : listener_(tcp_listen("127.0.0.1", 0, 8)), server_port_(server_port), delay_(delay) {
    if (listener_ && ::pipe2(stop_, O_CLOEXEC) == 0) accepting_ = std::thread([this] { accept_loop(); });
  }
  ~DelayingProxy() {
    if (stop_[1] >= 0) ::close(stop_[1]);  // every thread sees the stop pipe's end
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : relays_) t.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
  }
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  int port() const { return listener_ ? bound_port(listener_.get()) : -1; }
  int accepted() const { return accepted_.load(); }

 private:
  // Waits for `fd` to be readable; false once the proxy stops.
  bool wait_readable(int fd, int timeout_ms) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, timeout_ms) > 0 && p[1].revents == 0 && p[0].revents != 0;
  }

  void accept_loop() {
    while (wait_readable(listener_.get(), -1)) {
      auto client = std::make_shared<UniqueFd>(accept_connection(listener_.get()));
      if (!*client) continue;
      ++accepted_;
      const std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client->get()); });
    }
  }

  void relay(int client) {
    // The delay, cut short by the stop.
    pollfd stop{stop_[0], POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(delay_.count())) != 0) return;
    const UniqueFd server = tcp_connect("127.0.0.1", static_cast<uint16_t>(server_port_));
    if (!server) return;
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? client : server.get();
        const int to = i == 0 ? server.get() : client;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  UniqueFd listener_;
  int server_port_;
  std::chrono::milliseconds delay_;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

ServiceSetup setup_for(const TempDir& site, const std::vector<std::string>& data_sources) {
  ServiceSetup setup;
  setup.write_messages = false;
  setup.extra_ini = site_template_ini(site.file("site")) + "[Admin]\nAdminPassword=reload-pw\n" +
                    odbc_section(data_sources);
  return setup;
}

void write_refused_page(const ServiceProcess& service) {
  service.dir().write("vyx_msg.ini", "[ErrorMsg]\n10020c=" + std::string(kRefused) + "\n");
}

// The database is stopped when the service starts and started afterwards: its page is served within seconds,
// with no reload, and the log says once that it failed and once that it connected.
TEST(DataSourceRecoveryTest, ADatabaseStartedAfterTheServiceIsServedWithoutAReload) {
  const int port = unused_port();
  ASSERT_GT(port, 0);
  OdbcConfig::instance().add_postgres("LatePg", port, "postgres");
  TempDir site;
  write_pages(site, "LatePg", "SELECT 'late-' || 'ok' AS v");
  ServiceProcess service;
  write_refused_page(service);
  ASSERT_TRUE(service.start(setup_for(site, {"LatePg"}))) << service.errors() << service.log();
  EXPECT_EQ(service.data_sources(), "data sources: 0 of 1 connected (LatePg not connected)");
  EXPECT_TRUE(served(ask(service.port(), "site/db", 10000), kRefused));

  PostgresCluster cluster(port);
  ASSERT_TRUE(cluster.running()) << cluster.error();
  ASSERT_EQ(cluster.port(), port) << "the port was taken meanwhile";
  const Clock::time_point started = Clock::now();
  // Asked every tenth of a second, so that the log stays short.
  Clock::time_point asked{};
  ASSERT_TRUE(eventually(
      [&] {
        if (Clock::now() - asked < std::chrono::milliseconds(100)) return false;
        asked = Clock::now();
        return served(ask(service.port(), "site/db", 10000), "late-ok");
      },
      std::chrono::seconds(90)))
      << service.log();
  std::cout << "served "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms after the database started\n";

  // The status line was written again when it connected.
  bool connected_line = false;
  while (!connected_line && service.wait_data_sources())
    connected_line = service.data_sources() == "data sources: 1 of 1 connected";
  EXPECT_TRUE(connected_line) << service.data_sources();

  const std::string log = service.log();
  EXPECT_EQ(occurrences(log, "Error:PreConnection failed for datasource: LatePg\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Connection Succeeded for datasource: LatePg\n"), 1u) << log;
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// A page sent right after the ready line, while its data source's first attempt still logs in, gets its rows.
TEST(DataSourceRecoveryTest, APageRightAfterTheStartWaitsForItsDataSource) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  DelayingProxy proxy(cluster.port(), std::chrono::milliseconds(1500));
  ASSERT_GT(proxy.port(), 0);
  OdbcConfig::instance().add_postgres("SlowPg", proxy.port(), "postgres");
  TempDir site;
  write_pages(site, "SlowPg", "SELECT 'slow-' || 'ok' AS v");
  ServiceProcess service;
  write_refused_page(service);
  ServiceSetup setup = setup_for(site, {"SlowPg"});
  setup.wait_for_data_sources = false;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();
  const RelayReply reply = ask(service.port(), "site/db", 30000);
  EXPECT_TRUE(served(reply, "slow-ok")) << reply.text << service.log();
  ASSERT_TRUE(service.wait_data_sources()) << service.log();
  EXPECT_EQ(service.data_sources(), "data sources: 1 of 1 connected");
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

// A reload that adds a data source whose server takes the connection and never answers: the page that asked
// for the reload and the pages of the data source already connected are answered while that login waits.
TEST(DataSourceRecoveryTest, AReloadAddingASilentDataSourceHoldsUpNoPage) {
  PostgresCluster cluster;
  ASSERT_TRUE(cluster.running()) << cluster.error();
  OdbcConfig::instance().add_postgres("BusyPg", cluster.port(), "postgres");
  const UniqueFd silent = tcp_listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(silent);
  OdbcConfig::instance().add_postgres("MutePg", bound_port(silent.get()), "postgres");
  TempDir site;
  write_pages(site, "BusyPg", "SELECT 'busy-' || 'ok' AS v");
  ServiceProcess service;
  write_refused_page(service);
  ServiceSetup setup = setup_for(site, {"BusyPg"});
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();
  ASSERT_TRUE(served(ask(service.port(), "site/db", 10000), "busy-ok")) << service.log();

  // The same configuration with the silent data source added.
  service.dir().write("doruze.ini", service.dir().read("doruze.ini") + "SQLDataSource2=MutePg\nSQLUserID2=" +
                                        std::string(PostgresCluster::kUser) + "\nSQLPassword2=unused\n");
  EXPECT_TRUE(served(ask(service.port(), "site/reload", 10000), "reloaded")) << service.log();
  pollfd pending{silent.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 30000), 1) << service.log();
  UniqueFd held = accept_connection(silent.get());
  ASSERT_TRUE(held);
  EXPECT_TRUE(served(ask(service.port(), "site/db", 10000), "busy-ok"));
  EXPECT_TRUE(served(ask(service.port(), "site/reload", 10000), "reloaded"));
  EXPECT_TRUE(served(ask(service.port(), "site/plain", 10000), "plain-ok"));
  // All of it while the silent data source's login still waited.
  EXPECT_TRUE(still_open(held.get()));
  held.reset();  // its attempt ends, so that the stop need not wait for it
  EXPECT_EQ(service.stop(), 0) << service.errors();
}

}  // namespace
}  // namespace vyx::test
