#include "services/mail_spool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/find.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/path.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "services/mail_sender.h"

namespace vyx {
namespace {

constexpr int32_t kSpoolNameTries = 800000;
constexpr std::string_view kTmpPrefix = "\\tmp";
constexpr std::string_view kMailPrefix = "\\mail";
// A commit whose new name was taken by a file that appeared after the search looks again, a few times.
constexpr int kCommitAttempts = 8;

// Both guarded by the file lock.
int32_t spool_tmp_seq = 1;
int32_t spool_mail_seq = 1;

std::string format_spool_number(int32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06d.txt", number);
  return digits;
}

bool ends_with_txt(std::string_view name) {
  if (name.size() < 4) return false;
  static constexpr char kTxt[] = ".txt";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[name.size() - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTxt[i]) return false;
  }
  return true;
}

// The number a name ends in as "NNNNNN.txt", or -1.
int32_t trailing_spool_number(std::string_view name) {
  if (name.size() < 10 || !ends_with_txt(name)) return -1;
  int32_t number = 0;
  for (std::size_t i = name.size() - 10; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// How many files of a folder end in each number: one directory search.
using NumberCounts = std::unordered_map<int32_t, int32_t>;

void collect_archived_numbers(const std::string& dir, NumberCounts& numbers) {
  FindRecord record;
  const FindHandle handle = locked_findfirst(dir + "\\*.txt", record);
  if (handle == kFindNone) return;
  FindScope scope(handle);
  do {
    if ((record.attributes & kFindDirectory) == 0) {
      const int32_t number = trailing_spool_number(record.name);
      if (number > 0) ++numbers[number];
    }
  } while (locked_findnext(handle, record) == 0);
}

// A folder as its numbers were last read or changed here. Any change of its entries from outside moves
// its modification time, and another folder at the same path has another inode.
struct FolderStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp stamp_of(const std::string& dir) {
  struct stat st {};
  FolderStamp stamp;
  if (::stat(native_path(dir).c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.seconds = st.st_mtim.tv_sec;
  stamp.nanoseconds = st.st_mtim.tv_nsec;
  return stamp;
}

// The archive numbers of one folder (MailLogPath or MailErrorPath). Guarded by the file lock.
struct ArchiveFolder {
  bool loaded = false;
  std::string path;  // empty: not configured
  FolderStamp stamp;
  NumberCounts files_per_number;
};

ArchiveFolder archive_log;
ArchiveFolder archive_error;

// Reads the folder's numbers again when the configuration names another folder or it changed from outside.
void bring_up_to_date(ArchiveFolder& folder, const std::optional<std::string>& configured) {
  const std::string path = configured.value_or("");
  const FolderStamp now = path.empty() ? FolderStamp() : stamp_of(path);
  if (folder.loaded && folder.path == path && folder.stamp == now) return;
  folder.loaded = true;
  folder.path = path;
  folder.stamp = now;  // taken before the search: a change during it is seen at the next look
  folder.files_per_number.clear();
  if (!path.empty()) collect_archived_numbers(path, folder.files_per_number);
}

void bring_archives_up_to_date(const ServerConfig& config) {
  bring_up_to_date(archive_log, config.mail_log_path);
  bring_up_to_date(archive_error, config.mail_error_path);
}

bool is_archived(int32_t number) {
  return archive_log.files_per_number.count(number) != 0 || archive_error.files_per_number.count(number) != 0;
}

// Whether the directory search lists `path` as a file (not a folder); a dangling link counts, as there.
bool is_listed_file(const std::string& path) {
  struct stat st {};
  const std::string native = native_path(path);
  if (::stat(native.c_str(), &st) != 0 && ::lstat(native.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Our own change of a folder: a folder record that was current before it stays current after it.
void note_own_change(const FolderStamp& before, const FolderStamp& after, int32_t number, int delta) {
  for (ArchiveFolder* folder : {&archive_log, &archive_error}) {
    if (!folder->loaded || !folder->stamp.present || folder->stamp != before) continue;
    folder->stamp = after;
    if (number <= 0 || delta == 0) continue;
    int32_t& count = folder->files_per_number[number];
    count += delta;
    if (count <= 0) folder->files_per_number.erase(number);
  }
}

// A name of the tmp search ("tmp*.txt") that mail_begin makes: "tmp" + six digits + ".txt".
bool is_tmp_spool_name(std::string_view name) {
  constexpr std::size_t kLength = 13;
  return name.size() == kLength && trailing_spool_number(name) >= 0;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(native_path(path).c_str(), &st) == 0;
}

void advance(int32_t& sequence) {
  sequence = sequence >= kSpoolSequenceMax ? 1 : sequence + 1;
}

// Creates the spool file for its owner alone (a mail is private) and never over a file already there.
bool create_private_file(const std::string& path) {
  ProcessLock lock(LockId::kFile);
  return open_cloexec(path, O_WRONLY | O_CREAT | O_EXCL, 0600).valid();
}

// Closes and deletes the spool file of a mail that cannot go on; no mail is open afterwards.
int discard_mail(MailComposer& composer, File& file) {
  if (file.is_open()) locked_fclose(file);
  if (!composer.spool_path.empty()) locked_remove(composer.spool_path);
  composer.spool_path.clear();
  return 0;
}

// Opens the open mail's spool file at its end, writes the text (counted or raw) and closes it.
int append_to_mail(MailComposer& composer, std::string_view text, bool counted) {
  if (composer.spool_path.empty()) return 0;
  File file = locked_fopen(composer.spool_path, "a+");
  if (!file) return discard_mail(composer, file);
  if (locked_fseek(file, 0, SeekFrom::kEnd) != 0) return discard_mail(composer, file);
  const bool written = counted ? write_counted_string(file, text)
                               : locked_fwrite(text.data(), 1, text.size(), file) == text.size();
  if (!written) return discard_mail(composer, file);
  // A full disk may only show when the buffer goes out.
  if (locked_fclose(file) != 0) return discard_mail(composer, file);
  return 1;
}

// A name for a mail whose own is taken in an archive folder: the next committed name that no spool or
// archive file has. Under the file lock.
std::string free_archive_name(const std::string& folder) {
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    const std::string spool_name = next_spool_name(kMailPrefix, spool_mail_seq, true);
    if (spool_name.empty()) break;
    std::string name = spool_name.substr(spool_name.rfind('\\') + 1);
    if (!file_exists(folder + "\\" + name)) return name;
  }
  return "";
}

}  // namespace

std::string mail_spool_dir() {
  return config_snapshot()->mail_spool_path.value_or("");
}

MailFolders mail_folders_of(const ServerConfig& config) {
  return {config.mail_spool_path.value_or(""), config.mail_log_path.value_or(""),
          config.mail_error_path.value_or("")};
}

std::string next_spool_name(std::string_view prefix, int32_t& sequence, bool check_archives) {
  ProcessLock lock(LockId::kFile);
  const auto config = config_snapshot();
  if (!config->mail_spool_path || config->mail_spool_path->empty()) return "";
  const std::string base = *config->mail_spool_path + std::string(prefix);
  if (check_archives) bring_archives_up_to_date(*config);
  for (int32_t tries = 0; tries < kSpoolNameTries; ++tries) {
    const int32_t number = sequence;
    advance(sequence);
    if (check_archives && is_archived(number)) continue;
    std::string candidate = base + format_spool_number(number);
    if (!file_exists(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> committed_mails(const std::string& spool_dir) {
  std::vector<std::string> names;
  FindRecord record;
  const FindHandle handle = locked_findfirst(spool_dir + std::string(kMailPrefix) + "*.txt", record);
  if (handle == kFindNone) return names;
  FindScope scope(handle);
  do {
    if ((record.attributes & kFindDirectory) == 0) names.push_back(record.name);
  } while (locked_findnext(handle, record) == 0);
  return names;
}

bool adopt_former_spool(const std::string& former_spool) {
  const std::string spool = mail_spool_dir();
  if (spool.empty()) return false;
  if (spool == former_spool) return true;
  bool all_moved = true;
  for (const std::string& name : committed_mails(former_spool)) {
    const std::string source = former_spool + "\\" + name;
    // Named and moved in one section, so that no commit takes the name in between.
    ProcessLock lock(LockId::kFile);
    const std::string target = next_spool_name(kMailPrefix, spool_mail_seq, true);
    if (!target.empty() && locked_move(source, target) == 0) {
      log_writef(0, LOG_WARNING, "Mail of the former MailSpoolPath moved into the spool: %s to %s\n",
                 source.c_str(), target.c_str());
      continue;
    }
    log_writef(0, LOG_ERROR, "Error: cannot move %s of the former MailSpoolPath into %s\n", source.c_str(),
               spool.c_str());
    all_moved = false;
  }
  return all_moved;
}

void set_spool_sequences(int32_t tmp_sequence, int32_t mail_sequence) {
  ProcessLock lock(LockId::kFile);
  spool_tmp_seq = tmp_sequence;
  spool_mail_seq = mail_sequence;
}

void load_archive_numbers() {
  ProcessLock lock(LockId::kFile);
  bring_archives_up_to_date(*config_snapshot());
}

int move_to_archive(const std::string& source, const std::string& folder, std::string_view name) {
  // One section: no commit looks at the numbers between the move and their update.
  ProcessLock lock(LockId::kFile);
  const FolderStamp before = stamp_of(folder);
  std::string kept_name(name);
  if (file_exists(folder + "\\" + kept_name)) {
    // An earlier mail of that name (numbered under other folders, or put there from outside) is kept.
    kept_name = free_archive_name(folder);
    if (kept_name.empty()) return -1;
    log_writef(0, LOG_WARNING, "%s\\%s holds an earlier mail of that name: %s is filed as %s\n",
               folder.c_str(), std::string(name).c_str(), source.c_str(), kept_name.c_str());
  }
  const std::string target = folder + "\\" + kept_name;
  const int moved = locked_move(source, target);
  note_own_change(before, stamp_of(folder), trailing_spool_number(kept_name), is_listed_file(target) ? 1 : 0);
  return moved == 0 ? 0 : -1;
}

void remove_unfinished_mails() {
  const std::string dir = mail_spool_dir();
  if (dir.empty()) return;
  std::vector<std::string> names;
  FindRecord record;
  const FindHandle handle = locked_findfirst(dir + std::string(kTmpPrefix) + "*.txt", record);
  if (handle == kFindNone) return;
  {
    FindScope scope(handle);
    do {
      if ((record.attributes & kFindDirectory) == 0 && is_tmp_spool_name(record.name))
        names.push_back(record.name);
    } while (locked_findnext(handle, record) == 0);
  }
  for (const std::string& name : names) {
    const std::string path = dir + "\\" + name;
    if (locked_remove(path) == 0)
      log_writef(0, LOG_WARNING, "Mail never committed by an earlier run, removed from the spool: %s\n",
                 path.c_str());
  }
}

bool write_counted_string(File& file, std::string_view text) {
  const auto length = static_cast<uint32_t>(text.size());
  const unsigned char bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                  static_cast<unsigned char>(length >> 16),
                                  static_cast<unsigned char>(length >> 24)};
  if (locked_fwrite(bytes, 4, 1, file) != 1) return false;
  return text.empty() || locked_fwrite(text.data(), 1, text.size(), file) == text.size();
}

bool read_spool_header(File& file, SpoolHeader& header) {
  const int64_t file_size = file.length();
  std::string* const fields[] = {&header.from,    &header.to,         &header.cc,
                                 &header.subject, &header.attachment, &header.send_mode};
  for (std::string* field : fields) {
    unsigned char bytes[4];
    if (file.read(bytes, 4, 1) != 1) return false;
    const uint32_t raw = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const auto length = static_cast<int32_t>(raw);
    // Stored bytes are never fewer than the text's: a longer length is a damaged file.
    if (length < 0 || length > file_size - file.tell()) return false;
    field->resize(static_cast<std::size_t>(length));
    if (length > 0 && file.read(field->data(), 1, field->size()) != field->size()) return false;
  }
  return true;
}

void init_mail_composer(MailComposer& composer) {
  composer.spool_path.clear();
}

int mail_begin(MailComposer& composer, std::string_view from, std::string_view to, std::string_view cc,
               std::string_view subject) {
  composer.spool_path.clear();  // a mail still open is abandoned under its tmp name
  std::string name = next_spool_name(kTmpPrefix, spool_tmp_seq, false);
  if (name.empty()) return 0;
  if (!create_private_file(name)) return 0;
  composer.spool_path = std::move(name);
  File file = locked_fopen(composer.spool_path, "w");
  if (!file) return discard_mail(composer, file);
  for (std::string_view field : {from, to, cc, subject}) {
    if (!write_counted_string(file, field)) return discard_mail(composer, file);
  }
  if (locked_fclose(file) != 0) return discard_mail(composer, file);
  return 1;
}

int mail_set_attachment(MailComposer& composer, std::string_view path) {
  return append_to_mail(composer, path, true);
}

int mail_set_send_mode(MailComposer& composer, std::string_view mode) {
  return append_to_mail(composer, mode, true);
}

int mail_append_body(MailComposer& composer, std::string_view text) {
  return append_to_mail(composer, text, false);
}

int mail_commit(MailComposer& composer) {
  if (composer.spool_path.empty() || mail_spool_dir().empty()) return 0;
  {
    // Named and renamed in one section: a reload's move of a former spool folder, which takes the lock
    // after the new folder is published, finds every mail committed there.
    ProcessLock lock(LockId::kFile);
    for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
      const std::string name = next_spool_name(kMailPrefix, spool_mail_seq, true);
      if (name.empty()) return 0;
      if (locked_rename(composer.spool_path, name) == 0) {
        composer.spool_path.clear();
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  if (composer.spool_path.empty()) {
    wake_mail_sender();
    return 1;
  }
  // A mail that can never be committed would lie in the spool forever.
  File none;
  return discard_mail(composer, none);
}

int mail_error_report(std::string_view admin_email, std::string_view body) {
  MailComposer composer;
  return mail_begin(composer, "", admin_email, "", "Vyx&#153 Error") && mail_set_attachment(composer, "") &&
                 mail_set_send_mode(composer, "") && mail_append_body(composer, body) && mail_commit(composer)
             ? 1
             : 0;
}

}  // namespace vyx
