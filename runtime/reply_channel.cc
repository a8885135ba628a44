#include "runtime/reply_channel.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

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

void ReplyChannel::reply_write(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  if (buffering == 0) {
    send_coalesced(text);  // a transport failure shows again on the next write; nothing to do here
  } else {
    hold(text);
  }
}

void ReplyChannel::hold(std::string_view text) {
  try {
    if (chunks_.empty()) chunks_.emplace_back();
    for (;;) {
      OutputChunk& tail = chunks_.back();
      const std::size_t n = std::min(
          {kChunkSize - static_cast<std::size_t>(tail.used), text.size(), kHeldOutputLimit - held_chars_});
      copy_text(tail.text.data() + tail.used, text, n);
      tail.used += static_cast<int32_t>(n);
      tail.text[static_cast<std::size_t>(tail.used)] = '\0';
      held_chars_ += n;
      text.remove_prefix(n);
      if (text.empty()) return;
      if (held_chars_ == kHeldOutputLimit) {
        held_overflow_ = true;
        return;
      }
      chunks_.emplace_back();
    }
  } catch (const std::bad_alloc&) {
    // The rest of the text is dropped, as when a chunk cannot be had.
  }
}

int ReplyChannel::send_body(std::string_view text) {
  const std::string_view pair[] = {kBody, text};
  // The pipe needs no flush: each message is delivered whole as soon as it is sent.
  const int sent =
      transport.is_socket ? send_packets_socket(transport.fd, pair) : send_packets_pipe(transport.fd, pair);
  return sent == 1 ? 1 : 0;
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
  if (send_body(send_buffer()) == 0) return 0;
  send_used_ = 0;
  if (length < kSendBufferSize) {
    copy_text(send_buf_.data(), text, length);
    send_used_ = static_cast<int32_t>(length);
    return 1;
  }
  return send_body(text);
}

void ReplyChannel::write_content_type_header(int end_header) {
  reply_write("Content-type: text/html\n");
  if (end_header != 0) reply_write("\n");
}

void ReplyChannel::write_html_end() {
  reply_write("</HTML>");
}

int ReplyChannel::replay_output_chunks() {
  // Only what is held now: a replay while still holding must not chase its own tail.
  if (chunks_.empty()) return 1;
  const std::size_t count = chunks_.size();
  const auto last_used = static_cast<std::size_t>(chunks_.back().used);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = chunks_[i].view();  // a deque keeps its elements in place as it grows
    reply_write(i + 1 < count ? text : text.substr(0, last_used));
  }
  return 1;
}

void ReplyChannel::end_reply() {
  // Failures are not reported: the connection is closed next in any case.
  if (send_used_ != 0) {
    send_body(send_buffer());
    send_used_ = 0;
  }
  if (transport.is_socket) {
    send_packet_socket(transport.fd, kEndReply);
  } else {
    send_packet_pipe(transport.fd, kEndReply);
  }
}

void ReplyChannel::echo_cgi_variables() {
  reply_write("<BR><B>The CGI Variables:</B><BR>");
  for (const EchoLine& line : kCgiEchoLines) {
    const std::optional<std::string>& value = this->*line.slot;
    if (!value) continue;
    reply_write(line.label);
    reply_write(*value);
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
    if (entry.name) reply_write(*entry.name);
    reply_write("=");
    if (entry.value) reply_write(*entry.value);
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
