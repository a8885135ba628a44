#include "services/socket_tags.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/socket_io.h"
#include "runtime/strings.h"
#include "services/template_sockets.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/tag_attributes.h"
#include "template/variables.h"

namespace vyx {
namespace {

// One receive takes at most this many bytes, less one.
constexpr std::size_t kReceiveSize = 8192;
constexpr int64_t kMaxPort = 65535;

// How an attribute's value token is taken.
enum class ValueKind {
  kExpanded,   // its expressions expanded
  kNumber,     // evaluated (a leading sign joins it); must be a whole number
  kEvaluated,  // evaluated as one expression
  kAsWritten,  // a variable name or an expression evaluated when the tag is performed
};

// Where a value goes: DomainName and IPAddress share one place, the one written last decides.
enum Slot { kText, kAddress = kText, kPort, kHandle, kTimeout, kRetVar, kSlots };

struct AttributeRule {
  std::string_view name;
  ValueKind kind;
  Slot slot;
};

constexpr AttributeRule kOpenRules[] = {
    {"DomainName", ValueKind::kExpanded, kAddress}, {"IPAddress", ValueKind::kExpanded, kAddress},
    {"PortNumber", ValueKind::kNumber, kPort},      {"Handle", ValueKind::kAsWritten, kHandle},
    {"Timeout", ValueKind::kNumber, kTimeout},      {"RetVar", ValueKind::kAsWritten, kRetVar},
};
constexpr AttributeRule kCloseRules[] = {
    {"Handle", ValueKind::kAsWritten, kHandle},
    {"RetVar", ValueKind::kAsWritten, kRetVar},
};
constexpr AttributeRule kSendRules[] = {
    {"Text", ValueKind::kEvaluated, kText},
    {"Handle", ValueKind::kAsWritten, kHandle},
    {"RetVar", ValueKind::kAsWritten, kRetVar},
};
constexpr AttributeRule kReceiveRules[] = {
    {"Text", ValueKind::kAsWritten, kText},
    {"Handle", ValueKind::kAsWritten, kHandle},
    {"RetVar", ValueKind::kAsWritten, kRetVar},
};

struct SocketTag {
  std::optional<std::string> values[kSlots];
  bool look_up = false;  // the address is a host name (DomainName was written last)

  std::string_view operator[](Slot slot) const { return values[slot] ? *values[slot] : std::string_view(); }
};

// A value is read whole or not at all: a cut address, port or text is never sent or connected to.
bool read_value(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row, ValueKind kind,
                std::string& value) {
  ValueMarks marks;
  if (kind == ValueKind::kNumber) {
    return read_signed_value_token(lexer, text, true, value) != TOKEN_END &&
           compute_exp(ctx, value, value, kAttributeValueSize, row, &marks) == 1 && is_integer(value) &&
           value_is_whole(ctx, marks, "a socket tag", {});
  }
  if (read_value_token(lexer, text, false, value) == TOKEN_END) return false;
  switch (kind) {
    case ValueKind::kExpanded:
      return expand_expressions(ctx, ExpandMode::kPlain, value, kAttributeValueSize, row, nullptr, &marks) ==
                 1 &&
             value_is_whole(ctx, marks, "a socket tag", {});
    case ValueKind::kEvaluated:
      return compute_exp(ctx, value, value, kValueBufferSize, row, &marks) == 1 &&
             value_is_whole(ctx, marks, "a socket tag", {});
    default:
      return true;
  }
}

// The attributes up to the tag's ">"; each must be followed by "=". Other tokens are skipped.
bool read_socket_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row,
                     std::span<const AttributeRule> rules, SocketTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == ">") return true;
    const AttributeRule* rule = nullptr;
    for (const AttributeRule& r : rules)
      if (equals_nocase(token, r.name)) rule = &r;
    if (rule == nullptr) continue;
    std::string value;
    if (!read_equals(lexer, text) || !read_value(ctx, lexer, text, row, rule->kind, value)) return false;
    tag.values[rule->slot] = std::move(value);
    if (rule->slot == kAddress) tag.look_up = rule->name == "DomainName";
  }
}

// A whole number as is_integer admits it; out of range it stands at the nearest end.
int64_t whole_number(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec == std::errc::result_out_of_range || magnitude > uint64_t{INT64_MAX})
    return negative ? INT64_MIN : INT64_MAX;
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// Seconds as milliseconds; a negative count is 0 (the configured time-out), a huge one stays huge.
int64_t timeout_milliseconds(std::string_view seconds_text) {
  const int64_t seconds = seconds_text.empty() ? 0 : whole_number(seconds_text);
  if (seconds <= 0) return 0;
  return seconds > INT64_MAX / 1000 ? INT64_MAX : seconds * 1000;
}

void set_result(RequestContext& ctx, const SocketTag& tag, RowView row, bool ok) {
  if (!tag[kRetVar].empty()) set_variable_subscripted(ctx, tag[kRetVar], ok ? "1" : "0", row);
}

// The socket the Handle expression names, evaluated now. False when the evaluation fails; `socket` stays
// empty when the number names no socket that templates opened.
bool socket_of_handle(RequestContext& ctx, const SocketTag& tag, RowView row, TemplateSocket& socket) {
  std::string value;
  if (compute_exp(ctx, tag[kHandle], value, kAttributeValueSize, row) != 1) return false;
  if (const std::optional<int32_t> number = read_leading_int32(value)) socket = find_template_socket(*number);
  return true;
}

// Reads a tag that acts on a socket and finds the socket its Handle names (`socket` stays empty for a number
// that names none). False ends the tag: its form is wrong, its Handle (or a Text it needs) is empty, or the
// Handle cannot be evaluated.
bool read_socket_use(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row,
                     std::span<const AttributeRule> rules, bool needs_text, SocketTag& tag,
                     TemplateSocket& socket) {
  if (!read_socket_tag(ctx, lexer, text, row, rules, tag)) return false;
  if (tag[kHandle].empty() || (needs_text && tag[kText].empty())) return false;
  return socket_of_handle(ctx, tag, row, socket);
}

// Connects, and names the socket in the Handle variable; false when it could not be connected or named.
bool open_socket(RequestContext& ctx, const SocketTag& tag, RowView row, const std::string& address,
                 uint16_t port) {
  UniqueFd fd;
  if (!socket_connect(address, port, fd, timeout_milliseconds(tag[kTimeout]))) return false;
  const int number = add_template_socket(std::move(fd));
  if (set_variable_subscripted(ctx, tag[kHandle], std::to_string(number), row)) return true;
  close_template_socket(number);  // nobody could name it
  return false;
}

// A vyxsocketopen that stops the page: its level-3 line says why.
int refuse_open(const RequestContext& ctx, std::string_view why, std::string_view value) {
  log_line(ctx.thread_id, LOG_ERROR, std::string("Error: vyxsocketopen ") + std::string(why), value);
  return 0;
}

template <int (*Exec)(RequestContext&, Lexer&, std::string_view, RowView)>
int without_row(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return Exec(ctx, lexer, text, {});
}

}  // namespace

void register_socket_tags() {
  register_tag("vyxsocketopen", {without_row<exec_vyxsocketopen>});
  register_tag("vyxsocketclose", {without_row<exec_vyxsocketclose>});
  register_tag("vyxsocketsendtext", {without_row<exec_vyxsocketsendtext>});
  register_tag("vyxsocketrcvtext", {without_row<exec_vyxsocketrcvtext>});
}

int exec_vyxsocketopen(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row) {
  SocketTag tag;
  if (!read_socket_tag(ctx, lexer, text, row, kOpenRules, tag)) return 0;
  if (!tag.values[kPort] || tag[kHandle].empty()) return refuse_open(ctx, "without a port or a handle", "");
  // Beyond 65535 the port would wrap onto another one.
  const int64_t port = whole_number(tag[kPort]);
  if (port < 0 || port > kMaxPort) return refuse_open(ctx, "with a port out of range: ", tag[kPort]);
  std::string address(tag[kAddress]);
  if (tag.look_up) {
    std::string name = address;
    if (!resolve_host_address(name, address)) return refuse_open(ctx, "with a host name not found: ", name);
  }
  set_result(ctx, tag, row, open_socket(ctx, tag, row, address, static_cast<uint16_t>(port)));
  return 1;
}

int exec_vyxsocketclose(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row) {
  SocketTag tag;
  TemplateSocket socket;
  if (!read_socket_use(ctx, lexer, text, row, kCloseRules, false, tag, socket)) return 0;
  // A number that names no template socket closes nothing, and the result is the same.
  if (socket) close_template_socket(socket->get());
  set_result(ctx, tag, row, true);
  return 1;
}

int exec_vyxsocketsendtext(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row) {
  SocketTag tag;
  TemplateSocket socket;
  if (!read_socket_use(ctx, lexer, text, row, kSendRules, false, tag, socket)) return 0;
  set_result(ctx, tag, row, socket && socket_send_text(socket->get(), tag[kText]));
  return 1;
}

int exec_vyxsocketrcvtext(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row) {
  SocketTag tag;
  TemplateSocket socket;
  if (!read_socket_use(ctx, lexer, text, row, kReceiveRules, true, tag, socket)) return 0;
  std::string received;
  const bool ok = socket && socket_receive_text(socket->get(), received, kReceiveSize);
  if (ok) {
    received.resize(std::min(received.size(), received.find('\0')));  // a text ends at its first zero byte
    set_variable_subscripted(ctx, tag[kText], received, row, ValueMarks{true});
  }
  set_result(ctx, tag, row, ok);
  return 1;
}

}  // namespace vyx
