// The mail spool: a request composes one mail at a time into a spool file of MailSpoolPath and commits it
// for the mail sender; also the spool file's format (six counted fields, then the body), read by the sender.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace vyx {

struct ServerConfig;

// One mail being composed: its spool file, empty when none is open.
struct MailComposer {
  std::string spool_path;
};

// Numbers of spool files run from 1 to this, then start again at 1.
constexpr int32_t kSpoolSequenceMax = 799999;

// Composer operations: 1 on success, 0 on failure. Every operation but mail_begin needs an open mail
// (a non-empty spool_path); a failure that loses the spool file leaves no mail open. An empty text is
// written as an absent one (length 0). mail_begin creates the spool file readable by its owner alone (0600)
// and never over a file already there.
void init_mail_composer(MailComposer& composer);
int mail_begin(MailComposer& composer, std::string_view from, std::string_view to, std::string_view cc,
               std::string_view subject);
int mail_set_attachment(MailComposer& composer, std::string_view path);  // physical path; empty: none
int mail_set_send_mode(MailComposer& composer, std::string_view mode);   // empty or "Text": text attachment
int mail_append_body(MailComposer& composer, std::string_view text);
// Renames the spool file to the next free "mail" name and wakes the mail sender. A rename that fails
// deletes the spool file and fails.
int mail_commit(MailComposer& composer);

// The administrator's error mail: no sender, `admin_email` as recipient, subject "Vyx&#153 Error" and `body`
// (the error's code), written with a composer of its own so that a mail the request is composing stays open.
int mail_error_report(std::string_view admin_email, std::string_view body);

// The next free spool name, MailSpoolPath + prefix + number as "%06d.txt" ("\tmp" or "\mail"), advancing
// `sequence` on every try. With check_archives, a number that any file of MailLogPath or MailErrorPath
// ends in ("NNNNNN.txt") is skipped, so archiving never replaces an earlier mail. Empty when mail is off
// or no name is free. Runs under the file lock.
std::string next_spool_name(std::string_view prefix, int32_t& sequence, bool check_archives);

// Sets the next numbers to try (restart after a wrap, tests).
void set_spool_sequences(int32_t tmp_sequence, int32_t mail_sequence);

// The numbers of the archive check are kept in memory: read when first needed, again when MailLogPath or
// MailErrorPath names another folder or a folder changed from outside (its modification time moved), and
// updated by move_to_archive. Reads them now, so that the first commit does not wait for it.
void load_archive_numbers();

// Moves `source` to `folder` + "\" + name (the folder may be on another file system) and keeps the
// archive numbers in step. A name already taken there keeps its file: the mail is filed under the next free
// committed name instead, with a level-2 line. 0, or -1 when the move failed.
int move_to_archive(const std::string& source, const std::string& folder, std::string_view name);

// Removes the tmp spool files of mails that an earlier run began and never committed, with a level-2 line
// naming each. Only before any request composes a mail.
void remove_unfinished_mails();

// The six counted fields of a spool file; an empty field is an absent one.
struct SpoolHeader {
  std::string from, to, cc, subject, attachment, send_mode;
};

// Writes one counted field: the 4-byte little-endian length, then the bytes. True when all was written.
bool write_counted_string(File& file, std::string_view text);

// Reads the six fields from a spool file opened in text mode, leaving it at the body. False on a short
// read or a length that the file cannot hold.
bool read_spool_header(File& file, SpoolHeader& header);

// Names of the committed spool files ("mail*.txt") of a folder, in the order of the directory search.
std::vector<std::string> committed_mails(const std::string& spool_dir);

// Moves the committed mails of a former spool folder into MailSpoolPath under fresh committed names, with a
// level-2 line for each. True when none is left there (or it is the spool itself); false when mail is off or
// a mail could not move (it stays there, with a level-3 line).
bool adopt_former_spool(const std::string& former_spool);

// The configured MailSpoolPath, or empty when mail is off.
std::string mail_spool_dir();

// The spool, log and error folders of one moment's configuration; empty when not configured.
struct MailFolders {
  std::string spool, log, error;
};
MailFolders mail_folders_of(const ServerConfig& config);

}  // namespace vyx
