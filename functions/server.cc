// Server and configuration functions: VyxIniGet and VyxIniRefresh behind the administrator password,
// UploadFile and DefaultFileName. VyxGetConnection, GetTempFileName and CurrentPath are the value lookup's.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "platform/path.h"
#include "runtime/config_reload.h"
#include "runtime/ini_value.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/error_page.h"
#include "template/language_tags.h"
#include "template/request_scopes.h"

namespace vyx {
namespace {

constexpr std::size_t kSecret = 1024;

int refuse(RequestContext& ctx, std::string_view code, const char* line) {
  write_error_page(ctx, code);
  log_write(ctx.thread_id, LOG_ERROR, line);
  return 0;
}

// VyxIniGet(key, password): any key of doruze.ini, passwords included, for the administrator. The value is
// of outside origin: it was read from a file.
int inivalue_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string key, password;
  if (!reader.open()) return 0;
  const ArgumentRead r = reader.next(key, kSecret);
  if (r == kArgumentFailed) return 0;
  if (r == kArgumentLast) {
    return refuse(ctx, msg::kIniGetPasswordWrong, "Error: Misssing Admin Password, VyxIniGet failed\n");
  }
  if (reader.next(password, kSecret) == kArgumentFailed) return 0;
  if (!admin_password_accepted(password)) {
    return refuse(ctx, msg::kIniGetPasswordWrong, "Error: Wrong Admin Password, VyxIniGet failed\n");
  }
  if (!ctx.allow_file_read) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: Read permission denied on doruze.ini\n");
    write_error_page(ctx, msg::kFileReadDenied);
    return 0;
  }
  note_argument_marks(ctx, ValueMarks{true});
  return put_value(ctx, call, size, get_ini_value(key));
}

// VyxIniRefresh(password): reloads the configuration; a wrong password writes a page but the value stands.
int inirefresh_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string password;
  if (!reader.open() || reader.next(password, kSecret) == kArgumentFailed) return 0;
  if (admin_password_accepted(password)) {
    config_reload();
  } else {
    refuse(ctx, msg::kAdminPasswordWrong, "Error: Wrong Admin Password, Function VyxRefresh failed\n");
  }
  return put_value(ctx, call, size, "");
}

// UploadFile(field): the logical name of the temporary file of the request's first upload in that field.
int uploadfile_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string field;
  if (!reader.open() || reader.raw(field) == TOKEN_END) return 0;
  const ReplyChannel& channel = ctx.channel;
  for (int32_t i = 0; i < channel.upload_count; ++i) {
    const UploadEntry& upload = channel.uploads[static_cast<std::size_t>(i)];
    if (upload.field && upload.temp_path && equals_nocase(*upload.field, field)) {
      return put_value(ctx, call, size, *upload.temp_path);
    }
  }
  return 0;
}

// The directory of DefaultFileName: TEMP, else the system's temporary directory; in internal form.
std::string default_file_directory() {
  if (const char* temp = std::getenv("TEMP"); temp != nullptr && *temp != '\0') return internal_path(temp);
  std::error_code error;
  const std::filesystem::path system = std::filesystem::temp_directory_path(error);
  return internal_path(error ? "/tmp" : system.string());
}

// DefaultFileName: the first "file%3d.dat" of the directory that no file has; a file that exists but cannot
// be read is not free.
int defaultfilename_value(RequestContext& ctx, std::string& call, std::size_t size, RowView, int) {
  const std::string dir = default_file_directory();
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "file%3d.dat", i);
    const std::string path = join_path(dir, name);
    struct stat info {};
    if (::lstat(native_path(path).c_str(), &info) != 0 && errno == ENOENT)
      return put_value(ctx, call, size, path);
  }
  return 0;
}

}  // namespace

void register_server_functions() {
  static constexpr HandlerRow kHandlers[] = {
      {"VyxIniGet", inivalue_value},
      {"VyxIniRefresh", inirefresh_value},
      {"UploadFile", uploadfile_value},
      {"DefaultFileName", defaultfilename_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
