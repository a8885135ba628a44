// ODBC test fixtures: a private ODBC configuration (ODBCSYSINI and ODBCINI in a temporary folder) with SQLite
// and PostgreSQL data sources naming their drivers by absolute path, and a private PostgreSQL cluster on
// 127.0.0.1 run as the postgres user for the length of a test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vyx::test {

inline constexpr std::string_view kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
inline constexpr std::string_view kPostgresDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

// The process's ODBC configuration. Made on first use, before any driver-manager call reads it.
class OdbcConfig {
 public:
  static OdbcConfig& instance();

  // Adds a SQLite data source whose database is a new file in the folder; gives the file's path.
  std::string add_sqlite(std::string_view dsn);
  // Adds a SQLite data source on a database file of the caller's choice; the driver waits for a lock held
  // by another connection at most busy_timeout_ms.
  void add_sqlite_file(std::string_view dsn, std::string_view db_file, int busy_timeout_ms = 20000);
  // Adds a whole odbc.ini section ("[NAME]" and its keys).
  void add_section(std::string_view section);
  // Adds a PostgreSQL data source on 127.0.0.1:port; `more_keys` are further driver keys, one line each.
  void add_postgres(std::string_view dsn, int port, std::string_view database,
                    std::string_view more_keys = "");
  // Adds a PostgreSQL driver to odbcinst.ini under the name, with `keys` (one line each) as the defaults of
  // its data sources.
  void add_postgres_driver(std::string_view name, std::string_view keys);
  // Adds a PostgreSQL data source like add_postgres that names an installed driver instead of the library.
  void add_postgres_on_driver(std::string_view dsn, std::string_view driver, int port,
                              std::string_view database, std::string_view more_keys = "");
  const std::string& folder() const { return dir_.path(); }

 private:
  OdbcConfig();
  void write_files() const;

  TempDir dir_;
  std::vector<std::string> sections_;  // odbc.ini sections, written whole on every change
  std::string drivers_;                // odbcinst.ini, written whole on every change
};

// A PostgreSQL cluster of its own: initdb into a temporary folder owned by postgres, started on a free port
// of 127.0.0.1 with password authentication, stopped and removed by the destructor. The server binds its port
// itself: when another program took the port meanwhile, the start is tried again on another one, and a start
// counts only when the cluster's own lock file names the port.
class PostgresCluster {
 public:
  // first_port: a port to try first (a test of the retry hands over one it holds); 0: a free one.
  explicit PostgresCluster(int first_port = 0);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }  // why it is not running
  int port() const { return port_; }
  const std::string& log_path() const { return log_; }  // the server's own log (its stderr)
  static constexpr std::string_view kUser = "postgres";
  static constexpr std::string_view kPassword = "vyx-test-pw";

 private:
  bool run_as_postgres(const std::vector<std::string>& args);
  bool start_on(int port, const std::string& log);
  bool lock_file_names_port(int port) const;

  std::string dir_;
  std::string bin_;
  int port_ = 0;
  std::string log_;
  bool running_ = false;
  std::string error_;
};

}  // namespace vyx::test
