// How a data source is connected: what its driver runs on, looked up once, and the connection string for
// each kind (a SQLite one without the driver's own waits for locks, a PostgreSQL one that sends statements'
// parameters apart from their text).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace vyx {

// The connect was not tried: `refusal` says why.
inline constexpr SQLRETURN kRefusedConnect = -100;

// Connects an allocated connection handle to the data source with the given user and password (null =
// none), in the way its driver needs. kRefusedConnect, with the reason in `refusal`, when connecting would
// let the driver write parameters into statements' text.
SQLRETURN connect_driver(SQLHENV env, SQLHDBC dbc, const std::string& dsn, const std::string* user,
                         const std::string* password, std::string& refusal);

}  // namespace vyx
