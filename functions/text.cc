// Text functions: measure, cut, join, search, convert and test texts and simple numbers. Positions count
// bytes from 1; a start below 1 counts as 1.
#include <algorithm>
#include <string>
#include <string_view>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/numbers.h"
#include "template/variables.h"

namespace vyx {
namespace {

constexpr std::size_t kText = 8192;
constexpr std::size_t kPart = 4096;
constexpr std::size_t kCount = 1024;

int strcat_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  log_line(ctx.thread_id, LOG_TRACE, "In Strcat: ", call);
  CallReader reader(ctx, call, row);
  reader.skip_open();
  std::string joined, argument;
  for (ArgumentRead r = kArgumentMore; r == kArgumentMore;) {
    r = reader.next(argument, kPart);
    if (r == kArgumentFailed) return 0;
    joined += unquoted(argument);
  }
  put_value(ctx, call, size, joined);
  log_line(ctx.thread_id, LOG_TRACE, "Out Strcat: ", call);
  return 1;
}

// Tells Left, Right and Mid apart in the last argument of cut_value. The handler rows below carry
// no number, so these values must agree with those the caller passes for each name.
enum CutKind { kLeft = 0, kRight = 1, kMid = 2 };

// Left, Right and Mid: the count and Mid's start are whole numbers.
int cut_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int kind) {
  CallReader reader(ctx, call, row);
  reader.skip_open();
  std::string text, first, second;
  if (reader.next(text, kText) != kArgumentMore) return 0;
  const ArgumentRead r = reader.next(first, kCount);
  if (r == kArgumentFailed) return 0;
  const auto n = parse_int32(first);
  if (!n) return 0;
  // Takes the quotes off in place, so it must come before the length and the view t are taken.
  unquoted(text);
  const auto length = static_cast<int64_t>(text.size());
  std::string_view t = text;
  // A count beyond the end is cut by substr, so 5 of "abc" gives "abc"; a negative count gives the
  // empty text.
  if (kind == kLeft)
    return put_value(ctx, call, size, t.substr(0, static_cast<std::size_t>(std::max(*n, 0))));
  if (kind == kRight) {
    // Right gives the empty text for a count beyond the length, where Left gives the whole text. 2
    // of "abcde" starts at offset 5 - 2 = 3 and gives "de".
    if (*n < 1 || *n > length) return put_value(ctx, call, size, "");
    return put_value(ctx, call, size, t.substr(static_cast<std::size_t>(length - *n)));
  }
  int64_t count = length;
  if (r == kArgumentMore) {
    if (reader.next(second, kCount) == kArgumentFailed) return 0;
    const auto c = parse_int32(second);
    if (!c) return 0;
    count = *c;
  }
  const int64_t start = std::max<int64_t>(*n, 1);
  // substr throws for an offset beyond the end, and a negative count would turn into a huge one as
  // size_t, so both end here. Otherwise Mid("abcdef", 3, 2) takes two bytes from offset 2: "cd".
  if (start > length || count < 1) return put_value(ctx, call, size, "");
  return put_value(ctx, call, size,
                   t.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count)));
}

int instr_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  log_line(ctx.thread_id, LOG_TRACE, "In InStr: ", call);
  CallReader reader(ctx, call, row);
  reader.skip_open();
  std::string text, part, flag;
  if (reader.next(text, kPart) != kArgumentMore) return 0;
  int64_t start = 1;
  // The start is optional and comes first: an argument that parses as a whole number is the start,
  // and the text is then the next one. The test sees the argument as read, before unquoted().
  if (const auto s = parse_int32(text)) {
    start = std::max<int32_t>(*s, 1);
    if (reader.next(text, kPart) != kArgumentMore) return 0;
  }
  const ArgumentRead r = reader.next(part, kPart);
  if (r == kArgumentFailed) return 0;
  bool nocase = false;
  if (r == kArgumentMore) {
    if (reader.next(flag, kPart) == kArgumentFailed) return 0;
    nocase = parse_int32(flag).value_or(0) != 0;
  }
  unquoted(text);
  unquoted(part);
  const auto t = static_cast<int64_t>(text.size());
  const auto p = static_cast<int64_t>(part.size());
  const std::string_view tv = text;
  // Only places where the whole part still fits are tried. InStr(3, "abcabc", "bc") passes offsets
  // 2 and 3, matches at 4 and gives 5. An empty part matches at the start itself, but an empty
  // text or a start beyond the end gives 0.
  for (int64_t i = start - 1; i < t && i + p <= t; ++i) {
    const std::string_view here = tv.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(p));
    if (nocase ? equals_nocase(here, part) : here == part) {
      return put_value(ctx, call, size, format_int(static_cast<int32_t>(i + 1)));
    }
  }
  return put_value(ctx, call, size, "0");
}

// LCase (1) and UCase (0).
int case_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int lower) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  for (char& c : unquoted(text)) c = lower ? ascii_lower(c) : ascii_upper(c);
  return put_value(ctx, call, size, text);
}

int asc_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  unquoted(text);
  // The byte is taken as signed: 0xE9 gives -23, not 233. An empty text gives 0.
  const int code = text.empty() ? 0 : static_cast<signed char>(text[0]);
  return put_value(ctx, call, size, format_int(code));
}

int chr_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string code;
  if (!reader.open() || reader.next(code, kText) == kArgumentFailed) return 0;
  const auto n = parse_int32(code);
  if (!n) return 0;
  // Only the low eight bits count, so Chr(-23) gives the byte 0xE9 that Asc turns into -23, and
  // 256 gives byte 0, for which the value is the empty text.
  const char c = static_cast<char>(static_cast<uint32_t>(*n) & 0xFF);
  return put_value(ctx, call, size, c == 0 ? std::string_view() : std::string_view(&c, 1));
}

// Trim (0), LTrim (1) and RTrim (2): only the byte 32 counts as a space.
int trim_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int side) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  std::string_view t = text;
  // With nothing but spaces the search gives npos; the minimum turns it into the size, as
  // remove_prefix must not go beyond the end.
  if (side != 2) t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  if (side != 1) {
    const std::size_t last = t.find_last_not_of(' ');
    t = last == std::string_view::npos ? std::string_view() : t.substr(0, last + 1);
  }
  return put_value(ctx, call, size, t);
}

// Every occurrence of `old` replaced by `with`, left to right, never searching the inserted text.
std::string replace_all(std::string_view text, std::string_view old, std::string_view with, bool nocase) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    // `old` must not be empty: it would be found at offset 0 without end, as `from` would not
    // move. The place found counts from `from`, hence the sum below. In "aaa", "aa" replaced by
    // "a" gives "aa": the search goes on behind the match.
    const std::size_t at = nocase ? find_nocase(text.substr(from), old) : text.substr(from).find(old);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at)).append(with);
    from += at + old.size();
  }
  return out.append(text.substr(from));
}

int strreplace_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  log_line(ctx.thread_id, LOG_TRACE, "In StrReplace: ", call);
  CallReader reader(ctx, call, row);
  reader.skip_open();
  std::string text, old, with, flag;
  if (reader.next(text, kText) != kArgumentMore || reader.next(old, kPart) != kArgumentMore) return 0;
  const ArgumentRead r = reader.next(with, kPart);
  if (r == kArgumentFailed) return 0;
  unquoted(old);
  unquoted(with);
  // Keeps an empty `old` out of replace_all, which would never end; a fourth argument is not read
  // then.
  if (text.empty() || old.empty()) return put_value(ctx, call, size, text);
  bool nocase = false;
  if (r == kArgumentMore) {
    if (reader.next(flag, 512) == kArgumentFailed) return 0;
    nocase = read_leading_int32(flag).value_or(0) != 0;
  }
  return put_value(ctx, call, size, replace_all(text, old, with, nocase));
}

int stripcr_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string text;
  if (!reader.open() || reader.next(text, kText) == kArgumentFailed) return 0;
  std::erase(text, '\r');
  // size counts one byte more than the longest result: with 8192, a text of 8191 bytes passes and
  // one of 8192 fails.
  if (text.size() + 1 > size) return 0;
  return put_value(ctx, call, size, text);
}

// Escape: the raw text between the parentheses, as written, never evaluated.
int escape_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  Lexer& lexer = reader.lexer();
  lexer.keep_doubled_quotes = true;
  if (!reader.open()) return 0;
  std::string collected, token;
  // depth counts the open inner parentheses, so the call ends at the ")" met at depth 0: "a (b)
  // c)" goes to 1 and back to 0 around b and ends at the last one. Input that runs out before that
  // fails.
  for (int depth = 0;;) {
    if (read_value_token(lexer, call, true, token) == TOKEN_END) return 0;
    if (token == ")" && depth-- == 0) break;
    if (token == "(") ++depth;
    // The blanks before a token belong to the text, but those before the first token are dropped
    // unless it is "(", and those before the closing parenthesis are never added.
    if (!collected.empty() || token == "(") collected += lexer.ws;
    collected += token;
  }
  return put_value(ctx, call, size, unquoted(collected));
}

int arraycount_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string name;
  // Read as a bare token: evaluating it would give the variable's value instead of its name.
  if (!reader.open() || reader.raw(name) == TOKEN_END) return 0;
  const TemplateVariable* variable = variable_table(ctx).find(name);
  return put_value(ctx, call, size,
                   format_int(variable ? static_cast<int32_t>(variable->elements.size()) : 0));
}

int isnumeric_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  return put_value(ctx, call, size, is_decimal(value) ? "1" : "0");
}

int abs_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  // Works on the text, not on a number: the first "-" goes, wherever it stands, and the rest stays
  // as written, so "-3.50" gives "3.50".
  if (const std::size_t minus = value.find('-'); minus != std::string::npos) value.erase(minus, 1);
  return put_value(ctx, call, size, value);
}

// Int: the whole number that begins the part before the first "." ("12abc" and " 7" give 12 and 7); an empty
// part is 0, a part that begins with no number, or one too large for 32 bits, fails.
int int_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  // Cut at the point, so the value is truncated, not rounded: "-3.9" gives -3, and ".5" leaves the
  // empty part, thus 0.
  const std::string_view whole = std::string_view(value).substr(0, value.find('.'));
  if (whole.empty()) return put_value(ctx, call, size, "0");
  const auto n = read_leading_int32(whole);
  if (!n) return 0;
  return put_value(ctx, call, size, format_int(*n));
}

// IncrementValue (1) and DecrementValue (-1).
int step_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int step) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  const auto n = parse_int32(value);
  if (!n) return 0;
  // Not a plain +: one step up from 2147483647 would overflow a signed number, which is undefined.
  return put_value(ctx, call, size, format_int(wrap_add(*n, step)));
}

// ParameterExists: whether the argument could be read; no page 10810 meanwhile. The flag found is restored,
// so a nested call does not end an outer call's protection.
int parameterexists_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  if (!reader.open()) return 0;
  const int32_t outer = ctx.in_parameter_exists;
  // An argument that fails is an answer here, not a failed call. No return may stand between this
  // line and the restore, or the flag would outlast the call.
  ctx.in_parameter_exists = 1;
  std::string value;
  const ArgumentRead r = reader.next(value, kText);
  ctx.in_parameter_exists = outer;
  return put_value(ctx, call, size, r == kArgumentFailed ? "0" : "1");
}

int preserve_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  return put_value(ctx, call, size, unquoted(value));
}

}  // namespace

// Names that share a handler, such as LTrim, RTrim and Trim, differ only in the last argument the
// caller passes. A name that the name table lacks stops the start.
void register_text_functions() {
  static constexpr HandlerRow kHandlers[] = {
      {"StrCat", strcat_value},
      {"Left", cut_value},
      {"Right", cut_value},
      {"Mid", cut_value},
      {"InStr", instr_value},
      {"LCase", case_value},
      {"UCase", case_value},
      {"Asc", asc_value},
      {"Chr", chr_value},
      {"LTrim", trim_value},
      {"RTrim", trim_value},
      {"Trim", trim_value},
      {"StrReplace", strreplace_value},
      {"StripCR", stripcr_value},
      {"Escape", escape_value},
      {"ArrayCount", arraycount_value},
      {"IsNumeric", isnumeric_value},
      {"Abs", abs_value},
      {"Int", int_value},
      {"IncrementValue", step_value},
      {"DecrementValue", step_value},
      {"ParameterExists", parameterexists_value},
      {"preservesinglequotes", preserve_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
