// The server's configuration from doruze.ini: each load builds a new immutable ServerConfig and publishes it
// atomically; a request takes one snapshot and uses it throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

class IniFile;

// Rights bits of an untrusted script's allow mask.
enum ScriptRight : int32_t {
  kRightReadFiles = 1,
  kRightWriteFiles = 2,
  kRightDatabase = 4,
  kRightRunPrograms = 8,
  kRightSendMail = 16,
};

struct UntrustedScriptEntry {
  std::string path;        // normalised template name the entry restricts, always with a leading '\'
  int32_t allow_mask = 0;  // rights the template keeps
};

struct FileIOEntry {
  int32_t read_allowed = 1;
  int32_t write_allowed = 0;
  std::string logical_path;                   // normalised
  std::optional<std::string> physical_path;   // normalised; absent until its key is read
  std::optional<std::string> read_password;   // absent = no password
  std::optional<std::string> write_password;  // absent = no password
};

// A data source's settings. Its connections live in the database pool, keyed by name, and outlive reloads.
struct DataSourceEntry {
  std::string name;  // ODBC data source name as written in the file
  std::optional<std::string> user_id;
  std::optional<std::string> password;
  int32_t connection_time = 100;  // kept, used by no connection
  int32_t allow_select = 1;
  int32_t allow_insert = 1;
  int32_t allow_update = 1;
  int32_t allow_delete = 1;
  int32_t allow_sp = 1;
  std::vector<std::string> form_tables;  // SQLFormTablesN: the tables form INSERT and UPDATE may write
};

struct ServerConfig {
  std::string program_dir;  // internal form, no trailing '\'

  // [Main]
  std::string exe_path, wscgi_path, wshtml_root;
  // [Admin]
  int32_t admin_vyx_form = 0;
  int32_t vyx_thread_timeout = 0;
  int32_t socket_timeout = 0;
  std::string admin_password;
  std::string admin_ip;
  std::optional<std::string> admin_email;
  int32_t admin_ini_password_required = 0;
  std::string card_code_password;         // the card decoder's table (card_code.h), a secret
  std::vector<std::string> preset_peers;  // addresses besides loopback that may preset variables
  // [Template]
  std::string tmp_extension;
  std::vector<std::string> tmp_logical_paths;  // paired with tmp_physical_paths by position
  std::vector<std::string> tmp_physical_paths;
  std::vector<UntrustedScriptEntry> untrusted_scripts;
  // [VyxRun]
  int32_t vyx_run_enabled = 0;
  std::optional<std::string> vyx_run_password;
  // [SMTP]
  std::optional<std::string> mail_log_path;
  std::optional<std::string> mail_spool_path;  // absent: no mail
  std::optional<std::string> mail_error_path;
  int32_t nbr_retrial = 0;
  // [File IO]
  std::vector<FileIOEntry> file_io_entries;
  // [ODBC]
  std::vector<DataSourceEntry> data_sources;  // kept and updated by a reload
  // [Log]
  int32_t log_level = 0;
  std::string log_file_path;  // not normalised
  int32_t echo_cgi = 0;
  int32_t echo_form = 0;
  int32_t echo_sql = 0;
  int32_t echo_time = 0;
  int32_t echo_time_sql = 0;
  int32_t log_append = 0;      // carried over from the previous load when missing
  int32_t log_send_email = 0;  // carried over from the previous load when missing

  // The texts of the error pages (vyx_msg.ini), read with each load so that a page opens no file, which it
  // may have no descriptor for. Null when the file is there but could not be read and no earlier load read
  // it.
  std::shared_ptr<const IniFile> messages;

  // The full name of doruze.ini in internal form.
  std::string ini_path() const;
};

inline constexpr std::string_view kConfigFileName = "doruze.ini";
inline constexpr std::string_view kMessageFileName = "vyx_msg.ini";

// The folder of the running executable (native form); "." when it cannot be read.
std::string executable_dir();

// Fixes the program directory (tests, packaging). Empty: the folder of the executable.
void config_set_program_dir(std::string_view dir);

// Reads doruze.ini, publishes the new configuration and opens the log. at_start: the data-source list starts
// empty; otherwise the previous load's data sources are kept and updated from the file.
void config_load(bool at_start);

// The current configuration (defaults before the first load). Never null.
std::shared_ptr<const ServerConfig> config_snapshot();

// Publishes a changed copy of the current configuration (a run-time change such as the \temp directory).
void config_update(const std::function<void(ServerConfig&)>& change);

// Every '/' becomes '\', then one trailing '\' is removed.
void normalize_path(std::string& path);

// True when SQLFormTablesN of the named data source lists the table (names compared ignoring case). A data
// source without the key lets forms write no table.
bool form_table_listed(const ServerConfig& cfg, std::string_view data_source, std::string_view table);

// A configuration number: optional blanks and sign, decimal digits, rest ignored; nullopt when no digit
// starts it.
std::optional<int32_t> parse_config_number(std::string_view text);

}  // namespace vyx
