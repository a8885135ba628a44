// How a data source is connected: what its driver runs on, looked up once, and the connection string for
// each kind (a SQLite one without the driver's own waits for locks, a PostgreSQL one that sends statements'
// parameters apart from their text).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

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

}  // namespace vyx
