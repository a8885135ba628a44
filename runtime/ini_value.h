// One value of the configuration file as templates and the administrator-password check read it: six fixed
// keys of product information, else the first section that has the key.
#pragma once

#include <string>
#include <string_view>

namespace vyx {

// The value of `key` (ignoring case): the product constants for VyxClientVersion, VyxServerVersion,
// VyxClientCompileNbr, VyxServerCompileNbr, VyxClientOS and VyxServerOS; otherwise the first non-empty value
// in the sections Admin, Main, Template, Log, SMTP, ODBC, FILE IO and VYXRUN of doruze.ini, whole; else the
// empty text.
std::string get_ini_value(std::string_view key);

}  // namespace vyx
