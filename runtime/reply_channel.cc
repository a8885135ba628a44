#include "runtime/reply_channel.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "runtime/html_escape.h"
#include "runtime/packet.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

constexpr std::string_view kBody = "__Body";
constexpr std::string_view kEndReply = "__EndReply";

std::string decimal(int32_t n) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

std::string text_or_empty(const std::optional<std::string>& text) {
  return text ? *text : std::string();
}

// An empty view may have no data at all, which memcpy must never be given.
void copy_text(char* to, std::string_view text, std::size_t n) {
  if (n != 0) std::memcpy(to, text.data(), n);
}

// A count as an index bound that never leaves its table.
int bound(int32_t count, int capacity) {
  return std::clamp<int32_t>(count, 0, capacity);
}

// Index of the first entry in [from, to) whose name equals name ignoring case; -1 when none.
template <typename Table, typename Field>
int find_entry(const Table& entries, int from, int to, Field field, std::string_view name) {
  for (int i = from; i < to; ++i) {
    const std::optional<std::string>& key = entries[static_cast<std::size_t>(i)].*field;
    if (key && equals_nocase(*key, name)) return i;
  }
  return -1;
}

enum class CgiKind { kText, kPort, kAlwaysEmpty, kContentLength };

struct CgiName {
  std::string_view name;
  CgiKind kind;
  std::optional<std::string> ReplyChannel::*slot;
};

// In the order of testing.
constexpr CgiName kCgiNames[] = {
    {"server_software", CgiKind::kText, &ReplyChannel::server_software},
    {"server_name", CgiKind::kText, &ReplyChannel::server_name},
    {"server_port", CgiKind::kPort, nullptr},
    {"request_protocal", CgiKind::kText, &ReplyChannel::request_protocal},
    {"request_method", CgiKind::kText, &ReplyChannel::request_method},
    {"http_user_agent", CgiKind::kText, &ReplyChannel::http_user_agent},
    {"http_from", CgiKind::kText, &ReplyChannel::http_from},
    {"query_string", CgiKind::kText, &ReplyChannel::query_string},
    {"referer", CgiKind::kText, &ReplyChannel::referer},
    {"remote_host", CgiKind::kText, &ReplyChannel::remote_host},
    {"http_host", CgiKind::kAlwaysEmpty, nullptr},
    {"remote_addr", CgiKind::kText, &ReplyChannel::remote_addr},
    {"remote_user", CgiKind::kText, &ReplyChannel::remote_user},
    {"content_type", CgiKind::kText, &ReplyChannel::content_type},
    {"content_length", CgiKind::kContentLength, nullptr},
};

// The labelled lines of the CGI echo block, in their order.
struct EchoLine {
  std::string_view label;
  std::optional<std::string> ReplyChannel::*slot;
};

constexpr EchoLine kCgiEchoLines[] = {
    {"Server Software=", &ReplyChannel::server_software},
    {"Server Name=", &ReplyChannel::server_name},
    {"Request Protocal=", &ReplyChannel::request_protocal},
    {"Request Method=", &ReplyChannel::request_method},
    {"QueryString=", &ReplyChannel::query_string},
    {"Remote Host=", &ReplyChannel::remote_host},
    {"Remote Address=", &ReplyChannel::remote_addr},
    {"Remote User=", &ReplyChannel::remote_user},
    {"Referer=", &ReplyChannel::referer},
    {"RemoteIdent=", &ReplyChannel::remote_ident},
    {"Http_User_Agent=", &ReplyChannel::http_user_agent},
    {"Http_From=", &ReplyChannel::http_from},
    {"Content Type=", &ReplyChannel::content_type},
};

// Wire types of the unnamed slots, in slot order.
constexpr int kUnnamedTypes[] = {5, 6, 8, 9, 10, 13, 16, 17, 18, 19, 22};

}  // namespace

std::optional<std::string>* ReplyChannel::cgi_text_slot(int type) {
  switch (type) {
    case 1:
      return &server_software;
    case 2:
      return &server_name;
    case 4:
      return &request_protocal;
    case 7:
      return &request_method;
    case 11:
      return &query_string;
    case 12:
      return &referer;
    case 14:
      return &remote_host;
    case 15:
      return &remote_addr;
    case 20:
      return &content_type;
    case 21:
      return &http_user_agent;
    case 23:
      return &http_from;
    case 24:
      return &remote_user;
    case 25:
      return &remote_ident;
    default:
      break;
  }
  const auto* at = std::find(std::begin(kUnnamedTypes), std::end(kUnnamedTypes), type);
  return at == std::end(kUnnamedTypes) ? nullptr
                                       : &unnamed_slots[static_cast<std::size_t>(at - kUnnamedTypes)];
}

// ---- lookups

std::optional<std::string> ReplyChannel::get_cgi_variable(std::string_view name) const {
  for (const CgiName& entry : kCgiNames) {
    if (!equals_nocase(entry.name, name)) continue;
    switch (entry.kind) {
      case CgiKind::kText:
        return text_or_empty(this->*entry.slot);
      case CgiKind::kPort:
        return decimal(server_port);
      case CgiKind::kAlwaysEmpty:
        return std::string();
      case CgiKind::kContentLength:
        return decimal(content_length);
    }
  }
  return std::nullopt;
}

bool ReplyChannel::is_cgi_name(std::string_view name) {
  return std::any_of(std::begin(kCgiNames), std::end(kCgiNames),
                     [&](const CgiName& entry) { return equals_nocase(entry.name, name); });
}

std::optional<std::string> ReplyChannel::get_url_variable(std::string_view name) const {
  const int i = find_entry(vars, 0, bound(url_count, kMaxRequestVars), &NameValue::name, name);
  if (i < 0) return std::nullopt;
  return text_or_empty(vars[static_cast<std::size_t>(i)].value);
}

std::optional<std::string> ReplyChannel::get_form_variable(std::string_view name) const {
  const int i = find_entry(vars, bound(url_count, kMaxRequestVars), bound(var_count, kMaxRequestVars),
                           &NameValue::name, name);
  if (i >= 0) return text_or_empty(vars[static_cast<std::size_t>(i)].value);
  const int u = find_entry(uploads, 0, bound(upload_count, kMaxUploads), &UploadEntry::field, name);
  if (u >= 0) return text_or_empty(uploads[static_cast<std::size_t>(u)].client_file);
  return std::nullopt;
}

bool ReplyChannel::request_variable_exists(std::string_view name) const {
  // "#name#" asks for name; a lone '#' is not a pair of marks.
  if (name.size() >= 2 && name.front() == '#' && name.back() == '#') name = name.substr(1, name.size() - 2);
  const int urls = bound(url_count, kMaxRequestVars);
  return find_entry(vars, urls, bound(var_count, kMaxRequestVars), &NameValue::name, name) >= 0 ||
         find_entry(vars, 0, urls, &NameValue::name, name) >= 0;
}

// ---- the reply

void ReplyChannel::reply_write(const char* text) {
  if (text != nullptr) reply_write(std::string_view(text));
}

const std::deque<OutputChunk>& ReplyChannel::chunks() const {
  static const std::deque<OutputChunk> none;
  return chunks_ ? *chunks_ : none;
}

void ReplyChannel::hold(std::string_view text) {
  try {
    std::deque<OutputChunk>& chunks = chunks_ ? *chunks_ : chunks_.emplace();
    if (chunks.empty()) tail_ = &chunks.emplace_back();
    for (;;) {
      const std::size_t n = std::min(
          {kChunkSize - static_cast<std::size_t>(tail_->used), text.size(), kHeldOutputLimit - held_chars_});
      add_to_tail(text.substr(0, n));
      text.remove_prefix(n);
      if (text.empty()) return;
      if (held_chars_ == kHeldOutputLimit) {
        held_overflow_ = true;
        return;
      }
      tail_ = &chunks.emplace_back();
    }
  } catch (const std::bad_alloc&) {
    // The rest of the text is dropped, as when a chunk cannot be had.
  }
}

std::size_t ReplyChannel::send_packets(std::span<const std::string_view> texts) {
  return send_packets_counted(transport.fd, transport.is_socket != 0, texts);
}

int ReplyChannel::send_body(std::string_view text) {
  const std::string_view pair[] = {kBody, text};
  // The pipe needs no flush: each message is delivered whole as soon as it is sent.
  return send_packets(pair) == 2 ? 1 : 0;
}

int ReplyChannel::send_coalesced(std::string_view text) {
  const std::size_t length = text.size();
  const auto used = static_cast<std::size_t>(send_used_);
  if (used + length < kSendBufferSize) {
    copy_text(send_buf_.data() + used, text, length);
    send_used_ = static_cast<int32_t>(used + length);
    return 1;
  }
  // Sent even when empty: a long text is always preceded by the pair that empties the buffer.
  if (length >= kSendBufferSize) {
    // Both pairs in one call; as when each pair had a call of its own, a failed first pair keeps the buffer.
    const std::string_view pairs[] = {kBody, send_buffer(), kBody, text};
    const std::size_t sent = send_packets(pairs);
    if (sent >= 2) send_used_ = 0;
    return sent == 4 ? 1 : 0;
  }
  if (send_body(send_buffer()) == 0) return 0;
  send_used_ = 0;
  copy_text(send_buf_.data(), text, length);
  send_used_ = static_cast<int32_t>(length);
  return 1;
}

void ReplyChannel::write_content_type_header(int end_header) {
  reply_write("Content-type: text/html\n");
  if (end_header != 0) reply_write("\n");
}

void ReplyChannel::write_html_end() {
  reply_write("</HTML>");
}

std::string_view ReplyChannel::chunk_text(std::size_t i, std::size_t count, std::size_t last_used) const {
  const std::string_view text = (*chunks_)[i].view();  // a deque keeps its elements in place as it grows
  return i + 1 < count ? text : text.substr(0, last_used);
}

int ReplyChannel::replay_output_chunks() {
  // Only what is held now: a replay while still holding must not chase its own tail.
  if (!chunks_ || chunks_->empty()) return 1;
  const std::size_t count = chunks_->size();
  const auto last_used = static_cast<std::size_t>(chunks_->back().used);
  const std::size_t done = buffering == 0 ? replay_unheld(count, last_used) : 0;
  for (std::size_t i = done; i < count; ++i) reply_write(chunk_text(i, count, last_used));
  return 1;
}

// Makes the pairs that writing the chunks one by one would make, and sends them together: the chunks stay
// in place meanwhile, so a pair refers to its chunk instead of a copy in the send buffer. The number of
// chunks written; after a failed send the rest are left to be written one by one, from the state and with
// the log lines that writing them one by one gives.
std::size_t ReplyChannel::replay_unheld(std::size_t count, std::size_t last_used) {
  constexpr std::size_t kPairs = 32;
  std::array<std::string_view, 2 * kPairs> texts;
  std::array<std::size_t, kPairs> made_by;  // the chunk whose write made each pair
  std::size_t pairs = 0;
  // What the send buffer holds by now: its own bytes (owned) or, after a pair, the chunk it would copy.
  std::string_view pending = send_buffer();
  bool owned = true;
  std::size_t resume = count;
  // False after a failed send; the send buffer then holds what the failed pair carried.
  auto flush = [&] {
    const std::size_t sent = send_packets(std::span(texts.data(), 2 * pairs)) / 2;
    if (sent < pairs) {
      const std::string_view failed = texts[2 * sent + 1];
      std::memmove(send_buf_.data(), failed.data(), failed.size());
      send_used_ = static_cast<int32_t>(failed.size());
      resume = made_by[sent] + 1;  // that chunk's text was dropped, as a failed write drops it
    }
    pairs = 0;
    return resume == count;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view text = chunk_text(i, count, last_used);
    text = text.substr(0, text.find('\0'));
    if (text.empty()) continue;
    if (pending.size() + text.size() < kSendBufferSize) {
      if (!owned) {  // the chunk in waiting becomes the buffer's own, once no pair refers to the buffer
        if (!flush()) return resume;
        std::memmove(send_buf_.data(), pending.data(), pending.size());
        owned = true;
      }
      copy_text(send_buf_.data() + pending.size(), text, text.size());
      send_used_ = static_cast<int32_t>(pending.size() + text.size());
      pending = send_buffer();
      continue;
    }
    if (pairs == kPairs && !flush()) return resume;
    texts[2 * pairs] = kBody;
    texts[2 * pairs + 1] = pending;
    made_by[pairs++] = i;
    pending = text;  // a chunk is shorter than the send buffer, so it always waits there
    owned = false;
  }
  if (!flush()) return resume;
  if (!owned) {
    std::memmove(send_buf_.data(), pending.data(), pending.size());
    send_used_ = static_cast<int32_t>(pending.size());
  }
  return count;
}

void UploadFiles::add(int index, std::string path) {
  const auto same = std::ranges::find(files_, index, &std::pair<int, std::string>::first);
  if (same == files_.end()) {
    files_.emplace_back(index, std::move(path));
    return;
  }
  ::unlink(same->second.c_str());
  same->second = std::move(path);
}

void UploadFiles::remove(int index) {
  const auto file = std::ranges::find(files_, index, &std::pair<int, std::string>::first);
  if (file == files_.end()) return;
  ::unlink(file->second.c_str());
  files_.erase(file);
}

void UploadFiles::remove_all() {
  for (const auto& file : files_) ::unlink(file.second.c_str());
  files_.clear();
}

void ReplyChannel::end_reply() {
  upload_files.remove_unless_kept();
  // Failures are not reported: the connection is closed next in any case.
  if (send_used_ == 0) {
    const std::string_view end[] = {kEndReply};
    send_packets(end);
    return;
  }
  // The last piece and the end in one call; after a failed piece the end is still tried on its own.
  const std::string_view last[] = {kBody, send_buffer(), kEndReply};
  const std::size_t sent = send_packets(last);
  send_used_ = 0;
  if (sent < 2) send_packets(std::span(last).subspan(2));
}

void ReplyChannel::reply_write_escaped(std::string_view text) {
  std::string escaped;
  html_escape(escaped, SIZE_MAX, text, false);
  reply_write(escaped);
}

void ReplyChannel::echo_cgi_variables() {
  reply_write("<BR><B>The CGI Variables:</B><BR>");
  for (const EchoLine& line : kCgiEchoLines) {
    const std::optional<std::string>& value = this->*line.slot;
    if (!value) continue;
    reply_write(line.label);
    reply_write_escaped(*value);
    reply_write("<BR>");
  }
  reply_write("Server Port=");
  reply_write(decimal(server_port));
  reply_write("<BR>");
}

template <class Table>
void ReplyChannel::echo_pairs(const Table& entries, int32_t count) {
  for (int i = 0; i < bound(count, static_cast<int>(Table::size())); ++i) {
    const NameValue& entry = entries[static_cast<std::size_t>(i)];
    if (entry.name) reply_write_escaped(*entry.name);
    reply_write("=");
    if (entry.value) reply_write_escaped(*entry.value);
    reply_write("<BR>");
  }
}

void ReplyChannel::echo_form_variables() {
  reply_write("<BR><B>The URL and Form Variables:</B><BR>");
  echo_pairs(std::as_const(vars), var_count);
}

void ReplyChannel::echo_cookie_variables() {
  reply_write("<BR><B>The Cookie Variables:</B><BR>");
  echo_pairs(std::as_const(cookies), cookie_count);
}

}  // namespace vyx
