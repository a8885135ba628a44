#include "services/mail_sender.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/find.h"
#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "services/mail_spool_record.h"

namespace vyx {
namespace {

// The running sender, if any; wake-ups reach it through here. Also the former spool folders whose mails
// are still to be moved into the spool, and the record of the folders kept across starts.
std::mutex registry_mutex;
MailSender* running_sender = nullptr;
std::vector<std::string> former_spools;

struct SpoolRecord {
  std::string path;                  // empty: none is kept
  std::vector<std::string> folders;  // as last read or written
};
SpoolRecord spool_record;

bool is_put_off(int32_t code) {
  return code == 450 || code == 452 || code == 552;
}

void add_former_spool(const std::string& folder) {
  if (std::find(former_spools.begin(), former_spools.end(), folder) == former_spools.end())
    former_spools.push_back(folder);
}

// The record names the spool and the former folders whose mails could not move yet, so a restart that
// finds another spool configured still moves them. Rewritten only when that changes; a record that cannot
// be written is said once per change.
void keep_spool_record(const SpoolRecord& record, const std::vector<std::string>& left) {
  std::vector<std::string> folders;
  if (const std::string spool = mail_spool_dir(); !spool.empty()) folders.push_back(spool);
  for (const std::string& folder : left)
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  if (folders == record.folders) return;
  if (!write_mail_spool_record(record.path, folders))
    log_writef(0, LOG_ERROR, "Error: cannot write the record of the mail spool folders %s\n",
               record.path.c_str());
  std::lock_guard registry(registry_mutex);
  if (spool_record.path == record.path) spool_record.folders = std::move(folders);
}

// Run by the flush alone, so that no mail moves while it is being sent. The folders of the record are
// former ones too when the configuration names another spool now (a restart, or a reload this flush saw
// before its notice came).
void adopt_former_spools() {
  std::vector<std::string> folders;
  SpoolRecord record;
  {
    std::lock_guard registry(registry_mutex);
    folders.swap(former_spools);
    record = spool_record;
  }
  for (const std::string& folder : record.folders)
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  std::vector<std::string> left;
  for (const std::string& folder : folders)
    if (!adopt_former_spool(folder)) left.push_back(folder);
  if (!left.empty()) {
    std::lock_guard registry(registry_mutex);
    for (const std::string& folder : left) add_former_spool(folder);
  }
  if (!record.path.empty()) keep_spool_record(record, left);
}

bool sleep_pause(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

enum class Outcome { kSent, kNotSent, kNotNow, kStopped };

// Tries one mail up to NbrRetrial times (at least once); another try follows only when the server put it
// off for now.
Outcome send_with_retries(SmtpClient& client, const std::string& path, int32_t tries,
                          const SmtpOptions& options, const MailPause& pause) {
  for (int32_t attempt = 1; attempt <= tries; ++attempt) {
    const int result = client.send_spool_file(path);
    if (result == 1) return Outcome::kSent;
    if (result == SmtpClient::kSpoolFileNotNow) return Outcome::kNotNow;
    client.reset();
    if (result != 0 || client.connection_lost() || !is_put_off(client.last_reply_code())) break;
    if (!pause(options.retry_wait_ms)) return Outcome::kStopped;
  }
  return Outcome::kNotSent;
}

}  // namespace

void archive_spool_file(const MailFolders& folders, std::string_view name, bool sent) {
  if (folders.spool.empty()) return;
  const std::string source = folders.spool + "\\" + std::string(name);
  const std::string& target_dir = sent ? folders.log : folders.error;
  if (target_dir.empty()) {
    if (sent) {
      locked_remove(source);  // sent, and no log of sent mail is kept
    } else {
      log_writef(0, LOG_ERROR,
                 "Error: Mail not sent and no MailErrorPath to keep it, left in the spool: %s\n",
                 source.c_str());
    }
    return;
  }
  if (move_to_archive(source, target_dir, name) == 0) return;
  log_writef(0, LOG_ERROR, "Error: cannot move %s to %s\\%s\n", source.c_str(), target_dir.c_str(),
             std::string(name).c_str());
  // A sent mail left in the spool would be sent again by every flush; one not sent waits for the next.
  if (sent) locked_remove(source);
}

bool flush_mail_spool(const SmtpOptions& options, const MailPause& pause_or_none) {
  const MailPause& pause = pause_or_none ? pause_or_none : MailPause(sleep_pause);
  adopt_former_spools();
  const auto config = config_snapshot();
  const MailFolders folders = mail_folders_of(*config);
  const int32_t tries = std::max<int32_t>(1, config->nbr_retrial);
  if (folders.spool.empty()) return false;
  const std::vector<std::string> names = committed_mails(folders.spool);
  if (names.empty()) return false;
  SmtpClient client(options);
  if (client.connect() != 1) {
    log_write(0, LOG_ERROR, "Error: TCP/IP initialization fail when trying to connect to SMTP server\n");
    return true;
  }
  std::size_t filed = 0;
  bool not_now = false;  // a mail that could not be opened for now stays for the next flush
  for (const std::string& name : names) {
    if (!pause(0)) break;
    const Outcome outcome = send_with_retries(client, folders.spool + "\\" + name, tries, options, pause);
    if (outcome == Outcome::kStopped) break;
    if (outcome == Outcome::kNotNow) {
      not_now = true;
      continue;
    }
    archive_spool_file(folders, name, outcome == Outcome::kSent);
    ++filed;
    if (client.connection_lost()) break;  // the rest waits for the next flush
  }
  client.quit();
  return not_now || (client.connection_lost() && filed < names.size());
}

void wake_mail_sender() {
  std::lock_guard registry(registry_mutex);
  if (running_sender != nullptr) running_sender->wake();
}

void note_former_mail_spool(const std::string& folder) {
  {
    std::lock_guard registry(registry_mutex);
    add_former_spool(folder);
  }
  wake_mail_sender();
}

bool MailSender::start() {
  std::lock_guard registry(registry_mutex);
  if (running_sender != nullptr || thread_.running()) return false;
  // No request composes yet, so every tmp file is one that an earlier run never committed.
  remove_unfinished_mails();
  load_archive_numbers();
  spool_record = {spool_record_,
                  spool_record_.empty() ? std::vector<std::string>() : read_mail_spool_record(spool_record_)};
  {
    std::lock_guard lock(thread_.mutex());
    wake_count_ = 1;  // one pass over the spool at once: mails left by an earlier run are sent
    flushes_ = 0;
  }
  if (!thread_.start([this] { run(); })) return false;
  running_sender = this;
  return true;
}

void MailSender::stop() {
  request_stop();
  thread_.stop();
}

void MailSender::request_stop() {
  {
    std::lock_guard registry(registry_mutex);
    if (running_sender == this) running_sender = nullptr;
  }
  thread_.request_stop();
}

bool MailSender::wait_stopped(std::chrono::milliseconds limit) {
  return thread_.wait_stopped(limit);
}

void MailSender::wake() {
  {
    std::lock_guard lock(thread_.mutex());
    ++wake_count_;
  }
  thread_.changed().notify_one();
}

bool MailSender::pause(int32_t ms) {
  std::unique_lock lock(thread_.mutex());
  const auto stopping = [this] { return thread_.stop_requested(); };
  if (ms > 0) thread_.changed().wait_for(lock, std::chrono::milliseconds(ms), stopping);
  return !stopping();
}

void MailSender::run() {
  std::unique_lock lock(thread_.mutex());
  bool mails_wait = false;  // the last flush could not reach the server
  const auto woken = [this] { return thread_.stop_requested() || wake_count_ > 0; };
  for (;;) {
    // The count and the decision to sleep are taken under one lock: a wake-up is never lost.
    if (mails_wait) {
      thread_.changed().wait_for(lock, std::chrono::milliseconds(options_.reconnect_wait_ms), woken);
    } else {
      thread_.changed().wait(lock, woken);
    }
    if (thread_.stop_requested()) break;
    const bool serves_wake_up = wake_count_ > 0;  // else the wait for the server ran out
    busy_ = true;
    lock.unlock();
    mails_wait = flush_mail_spool(options_, [this](int32_t ms) { return pause(ms); });
    lock.lock();
    busy_ = false;
    if (serves_wake_up) --wake_count_;
    ++flushes_;
    idle_cv_.notify_all();
  }
  busy_ = false;
  idle_cv_.notify_all();
}

bool MailSender::wait_until_idle(int32_t timeout_ms) {
  std::unique_lock lock(thread_.mutex());
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return thread_.stop_requested() || (wake_count_ == 0 && !busy_); });
}

int32_t MailSender::flush_count() {
  std::lock_guard lock(thread_.mutex());
  return flushes_;
}

}  // namespace vyx
