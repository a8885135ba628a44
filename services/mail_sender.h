// The mail-sender thread: at its start and after each committed mail, it sends every committed spool file
// over one SMTP connection and files it into MailLogPath (sent) or MailErrorPath (not sent).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/owned_thread.h"
#include "services/mail_spool.h"
#include "services/smtp_client.h"

namespace vyx {

// Waits `ms` milliseconds (0: not at all); false when the flush must end at once (shutdown).
using MailPause = std::function<bool(int32_t ms)>;

// Sends and files every committed spool file ("mail*.txt") over one connection, with the folders and
// NbrRetrial of the configuration as the flush found it: a reload meanwhile changes only later flushes.
// The mails of former spool folders (note_former_mail_spool) are moved into the spool first.
// Without a pause the retry wait is a plain sleep. Files stay in the spool when no connection can be made,
// after a connection is lost (the mail being sent then is filed as not sent), when the pause ends the flush
// and when a file cannot be opened for a passing reason (short of descriptors, say). True when mails stay
// because the server could not be reached, the connection was lost or a file could not be opened for now.
bool flush_mail_spool(const SmtpOptions& options, const MailPause& pause = {});

// Moves spool file `name` into the log folder (sent) or the error folder, under a fresh name when that one
// is taken there (move_to_archive); the folder may be on another file system. A sent mail is deleted when
// there is no log folder or the move fails, so it is never sent twice; a mail not sent stays in the spool
// then, with a level-3 line.
void archive_spool_file(const MailFolders& folders, std::string_view name, bool sent);

// Called after each committed mail: the running sender flushes once more. Nothing when none runs.
void wake_mail_sender();

// A spool folder that the configuration named before: the next flush first moves its committed mails into
// the spool (adopt_former_spool), and a folder whose mails cannot all move yet is tried again at each flush.
// Wakes the running sender.
void note_former_mail_spool(const std::string& folder);

// The one sender thread of the process. It waits on a wake-up count that starts at 1, so its first flush
// sends the spool files left from an earlier run; each wake-up is followed by a flush that starts after it.
// While mails wait after a flush that could not reach the server, it flushes again by itself every
// reconnect_wait_ms as well.
class MailSender {
 public:
  // `spool_record`: the file (internal form) that keeps the spool folders across starts; empty: none.
  explicit MailSender(const SmtpOptions& options = {}, std::string spool_record = "")
      : options_(options), spool_record_(std::move(spool_record)) {}
  ~MailSender() { stop(); }
  MailSender(const MailSender&) = delete;
  MailSender& operator=(const MailSender&) = delete;

  // Removes the tmp spool files that an earlier run left, reads the archive numbers and the record of the
  // spool folders (the first flush moves the mails of a folder it names that is no longer the spool, and
  // writes it anew when the folders changed), then starts the thread: call it before any request runs. False
  // when a sender already runs in this process or the thread cannot be made.
  bool start();
  // Ends the thread at its next step (between mails, or in a retry wait) and waits for it; mails not yet
  // sent stay in the spool.
  void stop();
  // The two halves of stop for a drain with a deadline: the mail being sent is finished and filed, no other
  // starts; then the wait for the thread, false when `limit` passed first (the thread is left running).
  void request_stop();
  bool wait_stopped(std::chrono::milliseconds limit);

  // Waits until no wake-up is pending and no flush runs; false when `timeout_ms` passed first.
  bool wait_until_idle(int32_t timeout_ms);
  int32_t flush_count();  // flushes finished since the start

 private:
  void run();
  void wake();
  bool pause(int32_t ms);

  SmtpOptions options_;
  std::string spool_record_;
  OwnedThread thread_;               // its mutex guards what follows; its changed(): wake-ups and stop
  std::condition_variable idle_cv_;  // a flush finished
  int32_t wake_count_ = 0;
  int32_t flushes_ = 0;
  bool busy_ = false;

  friend void wake_mail_sender();
};

}  // namespace vyx
