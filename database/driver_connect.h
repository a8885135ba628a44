// How a data source is connected: what its driver runs on, looked up once, and the connection string for
// each kind (a SQLite one without the driver's own waits for locks, a PostgreSQL one that sends statements'
// parameters apart from their text).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>

namespace vyx {

// Settles, once at the start of the process and before any thread runs, what a driver would otherwise
// learn from the process's locale on every connect: psqlODBC, without PGCLIENTENCODING, calls
// setlocale(LC_CTYPE, "") in each connect and reads the name it returns, which a connect on another thread
// frees. PGCLIENTENCODING, when unset, becomes the encoding the environment's locale names (SQL_ASCII, no
// conversion, for one that names none); the process's own locale is left as it was.
void settle_driver_environment();

// The connect was not tried: `refusal` says why.
inline constexpr SQLRETURN kRefusedConnect = -100;

// Connects an allocated connection handle to the data source with the given user and password (null =
// none), in the way its driver needs. kRefusedConnect, with the reason in `refusal`, when connecting would
// let the driver write parameters into statements' text.
SQLRETURN connect_driver(SQLHENV env, SQLHDBC dbc, const std::string& dsn, const std::string* user,
                         const std::string* password, std::string& refusal);

// Whether psqlODBC reads a setting's value as set: an int, from the leading digits, other than 0.
bool driver_flag_set(std::string_view value);
// A setting of a data source as psqlODBC finds it: the data source's own value (odbc.ini, as the driver
// manager resolves it), else, when it sets none or an empty one, the default in its driver's section of
// odbcinst.ini; empty when neither sets it.
std::string data_source_setting(const std::string& dsn, const char* key);
// Whether the data source's settings have psqlODBC fetch through declared cursors (UseDeclareFetch), where it
// writes the statement's parameters into the text it declares the cursor with.
bool settings_declare_cursors(const std::string& dsn);
// Whether a connection of the PostgreSQL data source was made fetching through declared cursors; learnt at
// its connects, not asked per statement.
bool declares_cursors(std::string_view dsn);

}  // namespace vyx
