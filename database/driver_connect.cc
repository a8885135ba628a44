#include "database/driver_connect.h"

#include <dlfcn.h>
#include <odbcinst.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "database/odbc_diag.h"
#include "database/sqlite_tuning.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

SQLCHAR* sql_text(const std::string& s) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
}

// Connects a SQLite data source with the driver's own wait for locks at its least (1 ms; 0 would be its
// default): the driver retries a statement that found the database locked in a loop that neither an
// interrupt nor its cancel ends, so the connection's busy handler (keep_lock_waits_in_time) does the waiting.
// The driver needs no user or password.
SQLRETURN connect_without_driver_waits(SQLHDBC dbc, const std::string& dsn) {
  std::string text = "DSN=" + dsn + ";Timeout=1";
  return SQLDriverConnect(dbc, nullptr, sql_text(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

std::string text_of(const SQLCHAR* text) {
  return reinterpret_cast<const char*>(text);
}

// The driver library of a data source as the driver manager knows it (its Driver entry: a path, or the name
// of an installed driver whose Driver entry is the path); empty when not found.
std::string driver_library(SQLHENV env, const std::string& dsn) {
  SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
  SQLCHAR driver[1024];
  SQLSMALLINT name_length = 0, driver_length = 0;
  std::string found;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST; odbc_ok(
           SQLDataSources(env, dir, name, sizeof name, &name_length, driver, sizeof driver, &driver_length));
       dir = SQL_FETCH_NEXT) {
    if (found.empty() && equals_nocase(text_of(name), dsn)) found = text_of(driver);
  }
  if (found.empty() || found.front() == '/') return found;
  SQLCHAR attributes[4096];
  SQLSMALLINT attributes_length = 0;
  std::string path;
  for (SQLUSMALLINT dir = SQL_FETCH_FIRST; odbc_ok(SQLDrivers(
           env, dir, name, sizeof name, &name_length, attributes, sizeof attributes, &attributes_length));
       dir = SQL_FETCH_NEXT) {
    if (!path.empty() || text_of(name) != found) continue;
    // Attributes: "key=value" texts, each ended by a NUL, the list by another.
    for (const char* a = reinterpret_cast<const char*>(attributes); *a != '\0'; a += std::strlen(a) + 1) {
      const std::string_view entry(a);
      if (entry.size() >= 7 && equals_nocase(entry.substr(0, 7), "Driver=")) path = entry.substr(7);
    }
  }
  return path;
}

// What a data source's driver runs on, which decides how it is connected and its calls are ended.
enum class DriverBase { kOther, kSqlite, kLibpq };

// Looked at once per data source: the driver library's own symbols tell. Before the first SQLite one the
// library is configured, and the busy handler's functions are looked up.
DriverBase driver_base(SQLHENV env, const std::string& dsn) {
  // Never destroyed: a page's login runs on a thread of its own, which may still connect while the process
  // exits.
  static auto* const mutex = new std::mutex;
  static auto* const known = new std::unordered_map<std::string, DriverBase>;  // drivers looked at, by source
  static bool configured = false;
  std::lock_guard lock(*mutex);
  if (const auto it = known->find(dsn); it != known->end()) return it->second;
  DriverBase& base = (*known)[dsn];
  const std::string library = driver_library(env, dsn);
  // Kept loaded for good: the driver manager loads the same library when it connects.
  void* driver = library.empty() ? nullptr : ::dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE);
  if (driver == nullptr) return base;
  if (::dlsym(driver, "PQexecParams") != nullptr) return base = DriverBase::kLibpq;
  // A driver over SQLite finds the library among its own dependencies (another driver's may be loaded).
  if (::dlsym(driver, "sqlite3_open_v2") == nullptr) return base;
  void* sqlite = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (sqlite == nullptr) return base;
  base = DriverBase::kSqlite;
  if (!configured) {
    configured = true;
    configure_sqlite(sqlite);
  }
  ::dlclose(sqlite);
  return base;
}

// A value of a connection string: in braces when it holds what would end it. The driver reads a password in
// braces up to the first closing one, and a user name as it stands.
std::string connection_value(std::string_view value) {
  if (value.find_first_of(";{}") == std::string_view::npos) return std::string(value);
  return "{" + std::string(value) + "}";
}

// Whether the data source's own UseServerSidePrepare has the driver write parameters into the statement's
// text: any value it sets that reads as 0 (the driver does not take this one from its driver's section).
bool writes_parameters_into_text(const std::string& dsn) {
  char text[64] = {};
  SQLGetPrivateProfileString(dsn.c_str(), "UseServerSidePrepare", "", text, sizeof text, "odbc.ini");
  return text[0] != '\0' && !driver_flag_set(text);
}

// The data sources, by name, whose connections were made fetching through declared cursors; a name stays
// once one was, since a connection made then may still be pooled.
class DeclaringSources {
 public:
  void note(std::string_view dsn, bool declares) {
    std::lock_guard lock(mutex_);
    if (declares) names_.emplace(dsn);
  }
  bool holds(std::string_view dsn) {
    std::lock_guard lock(mutex_);
    return names_.find(dsn) != names_.end();
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
};

DeclaringSources& declaring_sources() {
  static DeclaringSources sources;
  return sources;
}

// Whether a name, user and password can be given in a connection string: the driver reads a user name and
// a data source's name as they stand (so neither may hold what ends a value or begin or end with a blank),
// and a password in braces up to the first closing one.
bool fits_connection_string(const std::string& dsn, const std::string* user, const std::string* password) {
  const auto blank_at_end = [](std::string_view v) {
    return !v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t');
  };
  if (dsn.find_first_of(";{}") != std::string::npos) return false;
  if (user != nullptr && (user->find_first_of(";{}") != std::string::npos || blank_at_end(*user)))
    return false;
  return password == nullptr || password->find('}') == std::string::npos;
}

// Connects a PostgreSQL data source with its driver sending statements' parameters to the server as protocol
// parameters, whatever the data source's UseServerSidePrepare says: without it the driver writes them into
// the statement's text, where the server's reading of the text decides what they do.
SQLRETURN connect_sending_parameters_apart(SQLHDBC dbc, const std::string& dsn, const std::string* user,
                                           const std::string* password) {
  if (!fits_connection_string(dsn, user, password)) {
    // Then only the data source's own setting can send them apart; the driver's default does.
    if (writes_parameters_into_text(dsn)) return kRefusedConnect;
    return SQLConnect(dbc, sql_text(dsn), SQL_NTS, user ? sql_text(*user) : nullptr, user ? SQL_NTS : 0,
                      password ? sql_text(*password) : nullptr, password ? SQL_NTS : 0);
  }
  std::string text = "DSN=" + dsn + ";UseServerSidePrepare=1";
  if (user != nullptr) text += ";UID=" + connection_value(*user);
  if (password != nullptr) text += ";PWD=" + connection_value(*password);
  const SQLRETURN rc =
      SQLDriverConnect(dbc, nullptr, sql_text(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  explicit_bzero(text.data(), text.size());  // it held the password
  return rc;
}

// The driver manager keeps the names of its settings files in static buffers that it fills, without a lock,
// the first time it needs them: filled once here, every connection after only reads them, also when data
// sources connect side by side.
void learn_settings_files() {
  static std::once_flag once;
  std::call_once(once, [] {
    char value[2];
    SQLGetPrivateProfileString("ODBC", "Trace", "", value, sizeof value, "odbc.ini");
    SQLGetPrivateProfileString("ODBC", "Trace", "", value, sizeof value, "odbcinst.ini");
  });
}

constexpr const char* kRefusal =
    "not connected: UseServerSidePrepare=0 would have the driver write parameters into statements, and the "
    "data source's name, user or password cannot be given in a connection string that overrides it";

}  // namespace

bool driver_flag_set(std::string_view value) {
  // Read as the driver reads it, an int from the leading digits: "yes" is 0, and so is 4294967296.
  const std::string text(value);
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)) != 0;
}

std::string data_source_setting(const std::string& dsn, const char* key) {
  char value[64] = {};
  SQLGetPrivateProfileString(dsn.c_str(), key, "", value, sizeof value, "odbc.ini");
  if (value[0] != '\0') return value;
  char driver[1024] = {};
  SQLGetPrivateProfileString(dsn.c_str(), "Driver", "", driver, sizeof driver, "odbc.ini");
  if (driver[0] == '\0') return {};
  SQLGetPrivateProfileString(driver, key, "", value, sizeof value, "odbcinst.ini");
  return value;
}

bool settings_declare_cursors(const std::string& dsn) {
  return driver_flag_set(data_source_setting(dsn, "UseDeclareFetch"));
}

bool declares_cursors(std::string_view dsn) {
  return declaring_sources().holds(dsn);
}

void settle_driver_environment() {
  if (std::getenv("PGCLIENTENCODING") != nullptr) return;
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = current != nullptr ? current : "C";
  // Read as the driver reads it: the text after the dot of the locale's name, without a modifier.
  std::string encoding;
  if (const char* name = std::setlocale(LC_CTYPE, ""); name != nullptr) {
    if (const char* dot = std::strchr(name, '.'); dot != nullptr) encoding = dot + 1;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  encoding = encoding.substr(0, encoding.find('@'));
  ::setenv("PGCLIENTENCODING", encoding.empty() ? "SQL_ASCII" : encoding.c_str(), 0);
}

SQLRETURN connect_driver(SQLHENV env, SQLHDBC dbc, const std::string& dsn, const std::string* user,
                         const std::string* password, std::string& refusal) {
  learn_settings_files();
  const DriverBase base = driver_base(env, dsn);
  const bool plain_name = dsn.find_first_of(";{}") == std::string::npos;
  // The connection strings made here leave this setting to the data source and its driver.
  if (base == DriverBase::kLibpq) declaring_sources().note(dsn, settings_declare_cursors(dsn));
  SQLRETURN rc;
  if (base == DriverBase::kSqlite && plain_name) {
    rc = connect_without_driver_waits(dbc, dsn);
  } else if (base == DriverBase::kLibpq) {
    rc = connect_sending_parameters_apart(dbc, dsn, user, password);
  } else {
    rc = SQLConnect(dbc, sql_text(dsn), SQL_NTS, user ? sql_text(*user) : nullptr, user ? SQL_NTS : 0,
                    password ? sql_text(*password) : nullptr, password ? SQL_NTS : 0);
  }
  if (rc == kRefusedConnect) refusal = kRefusal;
  return rc;
}

}  // namespace vyx
