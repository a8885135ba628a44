/*
 * Keeps a list of folders as plain text, one to a line, so that what the writer joins with
 * newlines the reader splits back in the same order.
 */
#include "services/mail_spool_record.h"

#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/path.h"

namespace vyx {

std::vector<std::string> read_mail_spool_record(const std::string& path) {
  std::vector<std::string> folders;
  std::string text;
  struct stat st {};
  if (read_whole_file(native_path(path), text, st) != 0) return folders;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Blank lines are skipped: "a\n\nb" gives two folders. A last line without a newline still
    // counts.
    if (end > at) folders.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return folders;
}

bool write_mail_spool_record(const std::string& path, const std::vector<std::string>& folders) {
  std::string text;
  for (const std::string& folder : folders) text += folder + "\n";
  return replace_file(native_path(path), text, nullptr, 0600);
}

}  // namespace vyx
