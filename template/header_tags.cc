/*
 * Turns two template tags into header lines kept in the request context. Each tag reads its
 * attributes from the lexer, expands their expressions and checks the results before it stores
 * anything, so a refused value leaves the context's header lines and cookie table as they were. A
 * location replaces the one before it, while cookie lines pile up and also update the table that
 * later tags of the same request read. The handlers return 1 when the tag is done and 0 when it
 * fails.
 */
#include "template/header_tags.h"

#include <limits>

#include "runtime/config.h"
#include "runtime/locked.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/tag_attributes.h"

namespace vyx {
namespace {

// The last second of year 9999: "Never" expires there, and later dates are brought back to it.
constexpr std::time_t kNeverExpires = 253402300799;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Clamps the moment into 1970 to 9999 first, so the year has four digits; 0 gives "Thu,
// 01-Jan-1970 00:00:00 GMT". Day and month names come from the tables above, so the process locale
// has no say.
std::string format_cookie_date(std::time_t t) {
  if (t > kNeverExpires) t = kNeverExpires;
  if (t < 0) t = 0;  // long past: expired all the same
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The clamped result is 29 characters long, well within the buffer.
  char buf[64];
  locked_sprintf(buf, sizeof buf, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                 kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Today's local date moved by `days`, normalised by the time composition. nullopt when it cannot be made.
std::optional<std::time_t> days_from(std::time_t now, int32_t days) {
  // Beyond the years a cookie date can show, the far end is meant; no need to ask the calendar.
  constexpr int32_t kBeyondAnyYear = 3000000;
  // Three million days are over 8200 years, so from a present-day date the sum lies past year
  // 9999; the same count backwards lies before 1970.
  if (days > kBeyondAnyYear) return kNeverExpires;
  if (days < -kBeyondAnyYear) return 0;
  std::tm tm = locked_localtime(&now);
  // Added in 64 bits so the sum cannot overflow before its range is checked. The day may leave the
  // month: 31 January plus 1 is day 32, which mktime turns into 1 February.
  const int64_t day = int64_t{tm.tm_mday} + days;
  if (day > std::numeric_limits<int>::max() || day < std::numeric_limits<int>::min()) return std::nullopt;
  tm.tm_mday = static_cast<int>(day);
  // Lets mktime find out whether summer time holds on the new date; today's flag would shift the
  // hour when the move crosses a clock change.
  tm.tm_isdst = -1;
  const std::time_t t = locked_mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// Names only the tag in the log, not the value. Returns 0 so that a handler can return the refusal
// directly.
int refuse_unsafe_header(const RequestContext& ctx, const char* tag) {
  log_line(ctx.thread_id, LOG_ERROR, "Error: A header value holds a line break or NUL, refused in ", tag);
  return 0;
}

// A ';' would end the name or value early and start an attribute of the client's choosing.
bool has_cookie_separator(std::string_view text) {
  return text.find(';') != std::string_view::npos;
}

int refuse_expiry_separator(const RequestContext& ctx) {
  log_write(ctx.thread_id, LOG_ERROR,
            "Error: A cookie expiry from outside holds a ';', refused in VyxCookie\n");
  return 0;
}

int refuse_cookie_separator(const RequestContext& ctx) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: A cookie name or value holds a ';', refused in VyxCookie\n");
  return 0;
}

// What one vyxcookie tag gave, in whatever order its attributes stood. has_expires is kept apart
// from the text because an empty expiry still writes ";expires=".
struct CookieTag {
  std::string name, value, expires;
  bool has_expires = false;
  bool secure = false;
  bool expires_separator_from_outside = false;  // a value from outside brought a ';' into expires
};

// Expands the expires value marking where values from outside stand, so that a ';' one of them brings can be
// told from the template's own (";path=/" stays as written).
bool read_expires_value(RequestContext& ctx, Lexer& lexer, std::string_view text, CookieTag& tag) {
  if (!read_equals(lexer, text) || read_value_token(lexer, text, false, tag.expires) == TOKEN_END)
    return false;
  OutsideSpans spans;
  ValueMarks marks;
  if (expand_marking_outside(ctx, tag.expires, kAttributeValueSize, spans, &marks) != 1) return false;
  if (!value_is_whole(ctx, marks, "VyxCookie", {})) return false;
  const std::string_view value = tag.expires;
  // Each span is a start and an end offset into the expanded text. With "Never#url.u#;path=/" and
  // u holding ";Domain=x", the ';' before Domain lies in a span and sets the flag, while the one
  // before path does not.
  for (const auto& [first, second] : spans)
    if (has_cookie_separator(value.substr(first, second - first))) tag.expires_separator_from_outside = true;
  return true;
}

// Reads the attributes up to ">"; 0 on a fault.
int read_cookie_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, CookieTag& tag) {
  std::string token;
  // Tokens that match no attribute are passed over, so an unknown attribute alone does not fail
  // the tag; the end of the text before ">" does.
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") return 1;
    ValueMarks marks;
    if (equals_nocase(token, "name")) {
      if (!read_expanded_attribute(ctx, lexer, text, tag.name, {}, kAttributeValueSize, &marks)) return 0;
      if (!value_is_whole(ctx, marks, "VyxCookie", {})) return 0;
    } else if (equals_nocase(token, "value")) {
      if (!read_expanded_attribute(ctx, lexer, text, tag.value, {}, kAttributeValueSize, &marks)) return 0;
      if (!value_is_whole(ctx, marks, "VyxCookie", {})) return 0;
    } else if (equals_nocase(token, "expires")) {
      if (!read_expires_value(ctx, lexer, text, tag)) return 0;
      tag.has_expires = true;
      // Must follow read_expires_value, whose spans are offsets into the text before it is
      // rewritten. When no date can be composed the text stays and goes into the line as written.
      cookie_expiry_date(tag.expires);
    } else if (equals_nocase(token, "secure")) {
      tag.secure = true;
    }
  }
}

// Joins the parts without escaping, so the checks in exec_vyxcookie must come first. Name a, value
// "b c" and secure give "Set-Cookie:a=b c;secure" and a line end.
std::string set_cookie_line(const CookieTag& tag) {
  std::string line = "Set-Cookie:" + tag.name + "=" + tag.value;
  if (tag.has_expires) line += ";expires=" + tag.expires;
  if (tag.secure) line += ";secure";
  line += "\n";
  return line;
}

}  // namespace

bool is_header_safe(std::string_view value) {
  // The length is given because the set holds a NUL, at which a plain literal would end and leave
  // only CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The text is assigned only once a date exists, which is why a 0 leaves it untouched. Text that is
// neither a whole number nor one of the two words is a success without change.
int cookie_expiry_date_at(std::time_t now, std::string& expiry) {
  std::optional<std::time_t> when;
  if (is_integer(expiry)) {
    const std::optional<int32_t> days = parse_config_number(expiry);  // wraps like every whole number
    if (!days) return 0;
    when = days_from(now, *days);
  } else if (equals_nocase(expiry, "Now")) {
    when = days_from(now, -1);
  } else if (equals_nocase(expiry, "Never")) {
    when = kNeverExpires;
  } else {
    return 1;
  }
  if (!when) return 0;
  expiry = format_cookie_date(*when);
  return 1;
}

int cookie_expiry_date(std::string& expiry) {
  return cookie_expiry_date_at(locked_time(nullptr), expiry);
}

int put_request_cookie(RequestContext& ctx, std::string_view name, std::string_view value) {
  ReplyChannel& reply = ctx.channel;
  // Slots below cookie_count are in use. A match changes only the value, so the name keeps its
  // first spelling: a=1 then A=2 leaves a=2.
  for (int32_t i = 0; i < reply.cookie_count; ++i) {
    NameValue& pair = reply.cookies[static_cast<std::size_t>(i)];
    if (pair.name && equals_nocase(*pair.name, name)) {
      pair.value = std::string(value);
      return 1;
    }
  }
  // Checked after the search, so a full table still takes a new value for a name it holds.
  if (reply.cookie_count >= kMaxCookies) return 0;
  reply.cookies[static_cast<std::size_t>(reply.cookie_count++)] =
      NameValue{std::string(name), std::string(value)};
  return 1;
}

int exec_vyxlocation(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  log_write(ctx.thread_id, LOG_TRACE, "Meet VyxLocation\n");
  std::string token;
  if (read_value_token(lexer, text, false, token) == TOKEN_END || !equals_nocase(token, "URL")) return 0;
  if (read_token(lexer, text, token) == TOKEN_END || token != "=") return 0;
  std::string url;
  // In this hash mode an unquoted '#' is a token of its own, so URL=#1+1# yields just "#"; an
  // expression has to stand inside quotes.
  if (read_value_token(lexer, text, false, url) == TOKEN_END) return 0;
  ValueMarks marks;
  if (expand_expressions(ctx, ExpandMode::kPlain, url, kAttributeValueSize, {}, nullptr, &marks) != 1)
    return 0;
  if (!value_is_whole(ctx, marks, "VyxLocation", {})) return 0;
  // Checked after expansion, since an expression can bring in a line break the template does not
  // show. A ';' is allowed in a URL.
  if (!is_header_safe(url)) return refuse_unsafe_header(ctx, "VyxLocation");
  log_line(ctx.thread_id, LOG_TRACE, "URL=", url);
  read_token(lexer, text, token);
  // Assigned, not appended, so the last location wins. The second line end is the blank line that
  // closes the headers.
  ctx.location_header = "Location:" + url + "\n\n";
  return 1;
}

// Order matters here: all refusals come first, then the table, then the header line, so that no
// line is added for a pair the table could not take.
int exec_vyxcookie(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  log_write(ctx.thread_id, LOG_TRACE, "Meet VyxCookie\n");
  CookieTag tag;
  if (!read_cookie_tag(ctx, lexer, text, tag)) return 0;
  if (tag.name.empty() || tag.value.empty()) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: VyxCookie without a name or a value\n");
    return 0;
  }
  // The expiry is tested as it will be written, after any rewriting; when none was given it is
  // empty and passes.
  if (!is_header_safe(tag.name) || !is_header_safe(tag.value) || !is_header_safe(tag.expires))
    return refuse_unsafe_header(ctx, "VyxCookie");
  // Name and value may hold no ';' even when the template itself wrote it; only the expiry tells
  // the two sources apart.
  if (has_cookie_separator(tag.name) || has_cookie_separator(tag.value)) return refuse_cookie_separator(ctx);
  if (tag.expires_separator_from_outside) return refuse_expiry_separator(ctx);
  if (!put_request_cookie(ctx, tag.name, tag.value)) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: The request's cookie table is full, VyxCookie refused\n");
    return 0;
  }
  // Setting a name again adds a second line, although the table then holds only the later value.
  if (!ctx.cookie_headers) ctx.cookie_headers.emplace();
  *ctx.cookie_headers += set_cookie_line(tag);
  // The header lines' own last line end is the log line's.
  std::string_view headers = *ctx.cookie_headers;
  if (headers.ends_with('\n')) headers.remove_suffix(1);
  log_line(ctx.thread_id, LOG_TRACE, "Cookie Statement: ", headers);
  return 1;
}

}  // namespace vyx
