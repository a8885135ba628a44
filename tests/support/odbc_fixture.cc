/*
 * Writes the ODBC driver and data source files for one test process and runs a throwaway
 * PostgreSQL server beside them. Each added data source joins a list held in memory, from which
 * the whole odbc.ini is written again, so the file follows the object's state. The cluster goes
 * through folder, password file, initdb and start in that order, and the first step that fails
 * leaves its reason in error_ and ends the constructor. Its commands go through run_as_postgres,
 * which waits for each to end and reports only success or failure.
 */
#include "tests/support/odbc_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vyx::test {
namespace {

constexpr int kStartAttempts = 5;

// A port of 127.0.0.1 that was free a moment ago; another program may take it before the server binds it.
int free_port() {
  // Port 0 in the zeroed address lets the kernel choose; getsockname then tells which it chose.
  // The socket is closed again before the port is handed back, and 0 comes back when a step fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bin folder of the newest installed PostgreSQL server.
std::string postgres_bin() {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error code passed, a folder that does not exist gives an empty walk, not an exception,
  // and the result is an empty string.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(entry.path() / "bin" / "pg_ctl"))
      found.push_back((entry.path() / "bin").string());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? std::string() : found.back();
}

}  // namespace

// ---- ODBC configuration

OdbcConfig& OdbcConfig::instance() {
  static OdbcConfig config;
  return config;
}

OdbcConfig::OdbcConfig() {
  // The files first: loading psqlODBC reads odbcinst.ini, and the driver manager keeps the path it found
  // then.
  ::setenv("ODBCSYSINI", dir_.path().c_str(), 1);
  ::setenv("ODBCINI", dir_.file("odbc.ini").c_str(), 1);
  drivers_ = "[SQLite3]\nDriver=" + std::string(kSqliteDriver) +
             "\n\n[PostgreSQL Unicode]\nDriver=" + std::string(kPostgresDriver) + "\n";
  dir_.write("odbcinst.ini", drivers_);
  write_files();
  // Keep the drivers mapped for the life of the test process, so that the leak checker can name the
  // allocations the drivers themselves never free (tests/lsan.supp) instead of an unloaded module.
  for (std::string_view driver : {kSqliteDriver, kPostgresDriver})
    ::dlopen(std::string(driver).c_str(), RTLD_NOW | RTLD_NODELETE);
}

void OdbcConfig::write_files() const {
  std::string text;
  // The added line end leaves a blank line between sections and also closes a last key that came
  // without one.
  for (const std::string& section : sections_) text += section + "\n";
  dir_.write("odbc.ini", text);
}

std::string OdbcConfig::add_sqlite(std::string_view dsn) {
  const std::string db = dir_.file(std::string(dsn) + ".db");
  add_sqlite_file(dsn, db);
  return db;
}

void OdbcConfig::add_sqlite_file(std::string_view dsn, std::string_view db_file, int busy_timeout_ms) {
  add_section("[" + std::string(dsn) + "]\nDriver=" + std::string(kSqliteDriver) +
              "\nDatabase=" + std::string(db_file) + "\nTimeout=" + std::to_string(busy_timeout_ms) + "\n");
}

void OdbcConfig::add_section(std::string_view section) {
  sections_.emplace_back(section);
  write_files();
}

void OdbcConfig::add_postgres(std::string_view dsn, int port, std::string_view database,
                              std::string_view more_keys) {
  add_section("[" + std::string(dsn) + "]\nDriver=" + std::string(kPostgresDriver) +
              "\nServername=127.0.0.1\nPort=" + std::to_string(port) + "\nDatabase=" + std::string(database) +
              "\n" + std::string(more_keys));
}

void OdbcConfig::add_postgres_driver(std::string_view name, std::string_view keys) {
  drivers_ +=
      "\n[" + std::string(name) + "]\nDriver=" + std::string(kPostgresDriver) + "\n" + std::string(keys);
  dir_.write("odbcinst.ini", drivers_);
}

void OdbcConfig::add_postgres_on_driver(std::string_view dsn, std::string_view driver, int port,
                                        std::string_view database, std::string_view more_keys) {
  // Driver takes a section name of odbcinst.ini here, so the name must be one written there, by
  // add_postgres_driver or the constructor.
  add_section("[" + std::string(dsn) + "]\nDriver=" + std::string(driver) + "\nServername=127.0.0.1\nPort=" +
              std::to_string(port) + "\nDatabase=" + std::string(database) + "\n" + std::string(more_keys));
}

// ---- PostgreSQL cluster

PostgresCluster::PostgresCluster(int first_port) {
  bin_ = postgres_bin();
  const passwd* pg = ::getpwnam("postgres");
  if (bin_.empty() || pg == nullptr) {
    error_ = "no PostgreSQL server or no postgres user";
    return;
  }
  std::string pattern = "/tmp/vyx-pg-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set only once mkdtemp has made the folder, so the destructor removes nothing when an earlier
  // step failed.
  dir_ = pattern;
  { std::ofstream(dir_ + "/pw") << kPassword << "\n"; }
  // initdb runs as postgres and must create data inside the folder and read pw, while mkdtemp
  // gives a folder open to its owner alone.
  if (::chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0 ||
      ::chown((dir_ + "/pw").c_str(), pg->pw_uid, pg->pw_gid) != 0) {
    error_ = "chown failed";
    return;
  }
  if (!run_as_postgres({bin_ + "/initdb", "-D", dir_ + "/data", "-U", std::string(kUser), "-A",
                        "scram-sha-256", "--pwfile=" + dir_ + "/pw", "-E", "UTF8", "--locale=C",
                        "--no-sync"})) {
    error_ = "initdb failed";
    return;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = attempt == 0 && first_port > 0 ? first_port : free_port();
    // A log for each attempt keeps the text of an earlier failed bind from being read as the
    // reason of a later one.
    const std::string log = dir_ + "/server" + std::to_string(attempt) + ".log";
    if (start_on(port_, log)) {
      running_ = true;
      log_ = log;
      return;
    }
    const std::string said = read_text(log);
    // Only a taken port leads to another attempt. Any other failure, a missing log included, ends
    // the loop at once with whatever the log held.
    if (said.find("Address already in use") == std::string::npos) {
      error_ = "pg_ctl start failed: " + said;
      return;
    }
  }
  error_ = "pg_ctl start failed: every port tried was taken";
}

// Starts the server on the port and waits until it is ready; false when it ended instead, or when what is
// ready is not this cluster on that port.
bool PostgresCluster::start_on(int port, const std::string& log) {
  // The socket folder is the cluster's own, so its socket file cannot clash with another server's
  // on the same port number and goes with the folder. Without fsync a system crash may lose data,
  // which a throwaway cluster can bear.
  const std::string options = "-p " + std::to_string(port) +
                              " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ +
                              " -c fsync=off";
  if (!run_as_postgres(
          {bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w", "-t", "60", "-o", options, "start"}))
    return false;
  if (lock_file_names_port(port)) return true;
  run_as_postgres({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  return false;
}

// The cluster's postmaster.pid gives the port its server listens on in its fourth line.
bool PostgresCluster::lock_file_names_port(int port) const {
  std::istringstream lines(read_text(dir_ + "/data/postmaster.pid"));
  std::string line;
  int read = 0;
  while (read < 4 && std::getline(lines, line)) ++read;
  // For port 5433 the fourth line must be exactly 5433; a file that is missing or has fewer lines
  // counts as no match.
  return read == 4 && line == std::to_string(port);
}

PostgresCluster::~PostgresCluster() {
  // The stop comes before the removal, since a live server still uses the folder; fast mode ends
  // open sessions instead of waiting for them.
  if (running_) run_as_postgres({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PostgresCluster::run_as_postgres(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"runuser", "-u", "postgres", "--"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of full, which must not change or go away before the spawn.
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir_ + "/commands.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order: descriptor 1 must be the log before 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "runuser", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vyx::test
