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
#include "services/mail_spool.h"

namespace vyx {
namespace {

// The running sender, if any; wake-ups reach it through here.
std::mutex registry_mutex;
MailSender* running_sender = nullptr;

bool is_put_off(int32_t code) {
  return code == 450 || code == 452 || code == 552;
}

// Names of the committed spool files, in the order of the directory search; the search is over before
// the first mail goes out, so no lock is held while sending.
std::vector<std::string> committed_mails(const std::string& spool_dir) {
  std::vector<std::string> names;
  FindRecord record;
  const FindHandle handle = locked_findfirst(spool_dir + "\\mail*.txt", record);
  if (handle == kFindNone) return names;
  FindScope scope(handle);
  do {
    if ((record.attributes & kFindDirectory) == 0) names.push_back(record.name);
  } while (locked_findnext(handle, record) == 0);
  return names;
}

bool sleep_pause(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

enum class Outcome { kSent, kNotSent, kStopped };

// Tries one mail up to NbrRetrial times (at least once); another try follows only when the server put it
// off for now.
Outcome send_with_retries(SmtpClient& client, const std::string& name, int32_t tries,
                          const SmtpOptions& options, const MailPause& pause) {
  for (int32_t attempt = 1; attempt <= tries; ++attempt) {
    const int result = client.send_spool_file(name);
    if (result == 1) return Outcome::kSent;
    client.reset();
    if (result != 0 || client.connection_lost() || !is_put_off(client.last_reply_code())) break;
    if (!pause(options.retry_wait_ms)) return Outcome::kStopped;
  }
  return Outcome::kNotSent;
}

}  // namespace

void archive_spool_file(std::string_view name, bool sent) {
  const auto config = config_snapshot();
  const std::string spool_dir = config->mail_spool_path.value_or("");
  if (spool_dir.empty()) return;
  const std::string source = spool_dir + "\\" + std::string(name);
  const std::optional<std::string>& target_dir = sent ? config->mail_log_path : config->mail_error_path;
  if (!target_dir || target_dir->empty()) {
    if (sent) {
      locked_remove(source);  // sent, and no log of sent mail is kept
    } else {
      log_writef(0, LOG_ERROR,
                 "Error: Mail not sent and no MailErrorPath to keep it, left in the spool: %s\n",
                 source.c_str());
    }
    return;
  }
  const std::string target = *target_dir + "\\" + std::string(name);
  locked_remove(target);
  if (locked_move(source, target) == 0) return;
  log_writef(0, LOG_ERROR, "Error: cannot move %s to %s\n", source.c_str(), target.c_str());
  // A sent mail left in the spool would be sent again by every flush; one not sent waits for the next.
  if (sent) locked_remove(source);
}

void flush_mail_spool(const SmtpOptions& options, const MailPause& pause_or_none) {
  const MailPause& pause = pause_or_none ? pause_or_none : MailPause(sleep_pause);
  const std::string spool_dir = mail_spool_dir();
  if (spool_dir.empty()) return;
  const std::vector<std::string> names = committed_mails(spool_dir);
  if (names.empty()) return;
  SmtpClient client(options);
  if (client.connect() != 1) {
    log_write(0, LOG_ERROR, "Error: TCP/IP initialization fail when trying to connect to SMTP server\n");
    return;
  }
  const int32_t tries = std::max<int32_t>(1, config_snapshot()->nbr_retrial);
  for (const std::string& name : names) {
    if (!pause(0)) break;
    const Outcome outcome = send_with_retries(client, name, tries, options, pause);
    if (outcome == Outcome::kStopped) break;
    archive_spool_file(name, outcome == Outcome::kSent);
    if (client.connection_lost()) break;  // the rest waits for the next flush
  }
  client.quit();
}

void wake_mail_sender() {
  std::lock_guard registry(registry_mutex);
  if (running_sender != nullptr) running_sender->wake();
}

bool MailSender::start() {
  std::lock_guard registry(registry_mutex);
  if (running_sender != nullptr || thread_.joinable()) return false;
  {
    std::lock_guard lock(mutex_);
    wake_count_ = 1;  // one pass over the spool at once: mails left by an earlier run are sent
    flushes_ = 0;
    stopping_ = false;
  }
  if (!thread_.start([this] { run(); })) return false;
  running_sender = this;
  return true;
}

void MailSender::stop() {
  {
    std::lock_guard registry(registry_mutex);
    if (running_sender == this) running_sender = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  thread_.join();
}

void MailSender::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wake_count_;
  }
  wake_cv_.notify_one();
}

bool MailSender::pause(int32_t ms) {
  std::unique_lock lock(mutex_);
  if (ms > 0) wake_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

void MailSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The count and the decision to sleep are taken under one lock: a wake-up is never lost.
    wake_cv_.wait(lock, [this] { return stopping_ || wake_count_ > 0; });
    if (stopping_) break;
    busy_ = true;
    lock.unlock();
    flush_mail_spool(options_, [this](int32_t ms) { return pause(ms); });
    lock.lock();
    busy_ = false;
    --wake_count_;
    ++flushes_;
    idle_cv_.notify_all();
  }
  busy_ = false;
  idle_cv_.notify_all();
}

bool MailSender::wait_until_idle(int32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return stopping_ || (wake_count_ == 0 && !busy_); });
}

int32_t MailSender::flush_count() {
  std::lock_guard lock(mutex_);
  return flushes_;
}

}  // namespace vyx
