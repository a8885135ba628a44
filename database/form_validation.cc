#include "database/form_validation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {
namespace {

enum class RuleKind { kRequired, kRange, kInteger, kFloat, kMask, kDate };

// Suffixes that must end the rule's name; "_mask" is followed by the mask itself and is found anywhere.
struct ExactSuffix {
  std::string_view text;
  RuleKind kind;
};
constexpr ExactSuffix kExactSuffixes[] = {
    {"_required", RuleKind::kRequired}, {"_range", RuleKind::kRange}, {"_integer", RuleKind::kInteger},
    {"_float", RuleKind::kFloat},       {"_date", RuleKind::kDate},
};
constexpr std::string_view kMaskSuffix = "_mask";
constexpr std::string_view kRequiredSuffix = "_required";

struct Rule {
  int32_t index;  // the rule variable
  RuleKind kind;
};

// The rules of each field name, in the order of their variables. Built in one pass, so that checking every
// field against every rule variable stays linear in the number of variables.
using RuleIndex = std::unordered_map<std::string, std::vector<Rule>, NocaseHash, NocaseEqual>;

std::string_view text_of(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

RuleIndex index_rules(const ReplyChannel& reply) {
  RuleIndex index;
  for (int32_t i = 0; i < reply.var_count; ++i) {
    if (!reply.vars[i].name) continue;
    const std::string_view name = *reply.vars[i].name;
    for (const ExactSuffix& s : kExactSuffixes) {
      if (ends_with_nocase(name, s.text))
        index[std::string(name.substr(0, name.size() - s.text.size()))].push_back({i, s.kind});
    }
    for (std::size_t from = 0;;) {
      const std::size_t at = find_nocase(name.substr(from), kMaskSuffix);
      if (at == std::string_view::npos) break;
      index[std::string(name.substr(0, from + at))].push_back({i, RuleKind::kMask});
      from += at + kMaskSuffix.size();
    }
  }
  return index;
}

// The client's text shown on the page cannot open markup.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text);
  return out;
}

// The error list of one validation.
class ErrorPage {
 public:
  explicit ErrorPage(RequestContext& ctx) : ctx_(ctx) {}
  // Markup of the system's own.
  void add(std::string_view message) {
    write_validation_head(ctx_, first_error_);
    ctx_.channel.reply_write("<li>");
    ctx_.channel.reply_write(message);
    first_error_ = false;
  }
  // Text from the client (a rule's message like any form field), escaped.
  void add_text(std::string_view text) { add(html_escaped(text)); }
  bool any() const { return !first_error_; }

 private:
  RequestContext& ctx_;
  bool first_error_ = true;
};

// A decimal number as "%lf" reads it: leading white space, an optional sign, then the longest number.
bool read_double(std::string_view text, double& out) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc() || std::isnan(value)) return false;
  out = negative ? -value : value;
  return true;
}

struct RangeBound {
  std::string text;  // as the rule writes it
  double value = 0;
  bool given = false;
};

// Reads "min=..." and "max=..." from a range rule's value. False when "min" or "max" is not followed by "=".
bool read_range_rule(std::string_view rule, RangeBound& low, RangeBound& high) {
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  std::string token;
  while (read_value_token(lexer, rule, false, token) != TOKEN_END) {
    RangeBound* bound = equals_nocase(token, "min") ? &low : equals_nocase(token, "max") ? &high : nullptr;
    if (bound == nullptr) continue;
    if (read_token(lexer, rule, token) == TOKEN_END || token != "=") return false;
    if (read_signed_value_token(lexer, rule, false, token) == TOKEN_END) continue;
    // A bound that is not a number compares with nothing.
    bound->text = token;
    bound->given = read_double(token, bound->value);
  }
  return true;
}

// "A/B" or "A-B", or "A/B/C..." with a third part: only the separators are checked.
bool has_date_shape(std::string_view value) {
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  std::string token;
  auto next = [&](bool want_separator) {
    if (read_token(lexer, value, token) == TOKEN_END) return false;
    return (token == "/" || token == "-") == want_separator;
  };
  if (!next(false) || !next(true) || !next(false)) return false;
  if (read_token(lexer, value, token) == TOKEN_END) return true;
  if (token != "/" && token != "-") return false;
  return next(false);
}

// A decimal value rounded half away from zero, in 32-bit arithmetic with wrap-around.
std::string rounded_integer(std::string_view value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  uint32_t whole = 0;
  for (; i < value.size() && value[i] != '.'; ++i)
    whole = whole * 10u + static_cast<uint32_t>(value[i] - '0');
  if (i + 1 < value.size() && value[i + 1] >= '5') whole += 1u;
  if (negative) whole = 0u - whole;
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(whole));
  return std::string(buf, res.ptr);
}

// A rule's message comes from the client like every form field.
std::string entered_message(std::string_view rule_message, std::string_view value) {
  std::string message = html_escaped(rule_message);
  message += " (You entered  '";
  message += html_escaped(value);
  message += "')";
  return message;
}

enum class Check { kPassed, kFailed, kAbort };

// One rule on one field. kAbort: a malformed range rule ends the whole validation.
Check check_rule(ErrorPage& page, NameValue& field, const NameValue& rule, RuleKind kind) {
  const std::string value(text_of(field.value));
  const std::string_view message = text_of(rule.value);
  if (kind == RuleKind::kRequired) {
    if (!value.empty()) return Check::kPassed;
    page.add_text(message);
    return Check::kFailed;
  }
  if (value.empty()) return Check::kPassed;
  switch (kind) {
    case RuleKind::kRange: {
      RangeBound low, high;
      if (!read_range_rule(message, low, high)) return Check::kAbort;
      if (!low.given && !high.given) return Check::kPassed;
      double v = 0;
      const bool number = read_double(value, v);
      if (number && (!low.given || v >= low.value) && (!high.given || v <= high.value)) return Check::kPassed;
      page.add("The value entered for the " + html_escaped(text_of(field.name)) + " field must be between " +
               html_escaped(low.text) + " and " + html_escaped(high.text) + " (your entry was " +
               html_escaped(value) + ").");
      return Check::kFailed;
    }
    case RuleKind::kInteger:
      if (is_integer(value)) return Check::kPassed;
      if (is_decimal(value)) {
        field.value = rounded_integer(value);
        return Check::kPassed;
      }
      page.add(entered_message(message, value));
      return Check::kFailed;
    case RuleKind::kFloat:
      if (is_decimal(value) || is_integer(value)) return Check::kPassed;
      page.add(entered_message(message, value));
      return Check::kFailed;
    case RuleKind::kMask:
      if (check_rule_mask(text_of(rule.name), value)) return Check::kPassed;
      page.add(entered_message(message, value));
      return Check::kFailed;
    case RuleKind::kDate:
      if (has_date_shape(value)) return Check::kPassed;
      page.add_text(message);
      return Check::kFailed;
    case RuleKind::kRequired:
      break;
  }
  return Check::kPassed;
}

// Whether a variable's name may hold a rule: most requests carry none, and need neither pass over them.
bool any_rule_names(const ReplyChannel& reply) {
  for (int32_t i = 0; i < reply.var_count; ++i) {
    if (!reply.vars[i].name) continue;
    const std::string_view name = *reply.vars[i].name;
    if (name.find('_') == std::string_view::npos) continue;
    if (find_nocase(name, kRequiredSuffix) != std::string_view::npos ||
        find_nocase(name, kMaskSuffix) != std::string_view::npos) {
      return true;
    }
    for (const ExactSuffix& suffix : kExactSuffixes) {
      if (ends_with_nocase(name, suffix.text)) return true;
    }
  }
  return false;
}

// Pass 1: a required field that the request does not carry at all.
void check_missing_fields(RequestContext& ctx, ErrorPage& page) {
  ReplyChannel& reply = ctx.channel;
  std::unordered_set<std::string_view, NocaseHash, NocaseEqual> names;
  for (int32_t i = 0; i < reply.var_count; ++i) {
    if (reply.vars[i].name) names.insert(*reply.vars[i].name);
  }
  for (int32_t i = 0; i < reply.var_count; ++i) {
    const std::string_view name = text_of(reply.vars[i].name);
    const std::size_t at = find_nocase(name, kRequiredSuffix);
    if (!reply.vars[i].name || at == std::string_view::npos) continue;
    if (!names.contains(name.substr(0, at))) page.add_text(text_of(reply.vars[i].value));
  }
}

// Pass 2: every field against its rules; the first failing rule ends the checks of that field.
bool check_fields(RequestContext& ctx, ErrorPage& page) {
  ReplyChannel& reply = ctx.channel;
  const RuleIndex index = index_rules(reply);
  for (int32_t i = 0; i < reply.var_count; ++i) {
    if (!reply.vars[i].name) continue;
    const auto rules = index.find(std::string_view(*reply.vars[i].name));
    if (rules == index.end()) continue;
    for (const Rule& rule : rules->second) {
      const Check result = check_rule(page, reply.vars[i], reply.vars[rule.index], rule.kind);
      if (result == Check::kAbort) return false;
      if (result == Check::kFailed) break;
    }
  }
  return true;
}

// Pass 3: an insert or update needs its data source and table.
void check_form_action(RequestContext& ctx, ErrorPage& page) {
  if (ctx.action == kActionQuery || ctx.action == kActionNone) return;
  if (text_of(ctx.datasource).empty()) page.add("You must specify the Datasource<BR>");
  if (text_of(ctx.tablename).empty()) page.add("You must specify the TableName<BR>");
}

void write_validation_end(RequestContext& ctx) {
  ReplyChannel& reply = ctx.channel;
  reply.reply_write("<p><b>Troubleshooting Information:</b></p>\n");
  reply.reply_write("<P>");
  reply.reply_write(
      "Please use the Back button on your web browser to return to the previous page and correct the listed "
      "problems and then resubmit your input.");
  reply.reply_write("</td>\n</tr>\n</table>\n");
}

// ---- masks

enum class MaskClass : uint8_t { kDigit, kAlnum, kPrintable, kLetter, kLiteral };

struct MaskItem {
  MaskClass cls;
  bool repeat;  // zero or more of the class
  char literal;
};

std::vector<MaskItem> compile_mask(std::string_view mask, bool escaped) {
  std::vector<MaskItem> items;
  items.reserve(mask.size());
  for (char c : mask) {
    if (escaped) {
      items.push_back({MaskClass::kLiteral, false, c});
      escaped = false;
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        break;
      case '0':
        items.push_back({MaskClass::kDigit, false, 0});
        break;
      case '?':
        items.push_back({MaskClass::kDigit, true, 0});
        break;
      case 'A':
        items.push_back({MaskClass::kAlnum, false, 0});
        break;
      case 'a':
        items.push_back({MaskClass::kAlnum, true, 0});
        break;
      case 'C':
        items.push_back({MaskClass::kPrintable, false, 0});
        break;
      case 'c':
        items.push_back({MaskClass::kPrintable, true, 0});
        break;
      case 'Z':
        items.push_back({MaskClass::kLetter, false, 0});
        break;
      case 'z':
        items.push_back({MaskClass::kLetter, true, 0});
        break;
      default:
        items.push_back({MaskClass::kLiteral, false, c});
    }
  }
  return items;
}

bool item_matches(const MaskItem& item, char c) {
  switch (item.cls) {
    case MaskClass::kDigit:
      return is_mask_digit(c);
    case MaskClass::kAlnum:
      return is_mask_alnum(c);
    case MaskClass::kPrintable:
      return is_mask_printable(c);
    case MaskClass::kLetter:
      return is_mask_letter(c);
    case MaskClass::kLiteral:
      return c == item.literal;
  }
  return false;
}

// A repeating item may match nothing: whoever stands before it also stands after it.
void close_over_repeats(const std::vector<MaskItem>& items, std::vector<uint8_t>& at) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (at[i] && items[i].repeat) at[i + 1] = 1;
  }
}

}  // namespace

int is_mask_digit(char c) {
  return c >= '0' && c <= '9';
}
int is_mask_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
int is_mask_alnum(char c) {
  return is_mask_digit(c) || is_mask_letter(c);
}
int is_mask_printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 32 && u <= 126) || u >= 128;
}

// The set of mask positions reachable after each value character, walked once over the value: the
// backtracking search's answer without its exponential cost.
int match_mask(std::string_view mask, std::string_view value, bool escaped) {
  const std::vector<MaskItem> items = compile_mask(mask, escaped);
  const std::size_t n = items.size();
  std::vector<uint8_t> at(n + 1, 0), next(n + 1, 0);
  at[0] = 1;
  close_over_repeats(items, at);
  for (char c : value) {
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!at[i] || !item_matches(items[i], c)) continue;
      next[items[i].repeat ? i : i + 1] = 1;
      alive = true;
    }
    if (!alive) return 0;
    close_over_repeats(items, next);
    at.swap(next);
  }
  return at[n] ? 1 : 0;
}

int match_mask_alternatives(std::string_view masks, std::string_view value) {
  for (std::size_t from = 0;;) {
    const std::size_t bar = masks.find('|', from);
    const std::size_t to = bar == std::string_view::npos ? masks.size() : bar;
    if (match_mask(masks.substr(from, to - from), value, false)) return 1;
    if (bar == std::string_view::npos) return 0;
    from = bar + 1;
  }
}

int check_rule_mask(std::string_view rule_name, std::string_view value) {
  const std::size_t eq = rule_name.find('=');
  if (eq == std::string_view::npos) return 1;
  return match_mask_alternatives(rule_name.substr(eq + 1), value);
}

void write_validation_head(RequestContext& ctx, bool first_error) {
  if (!first_error) return;
  static constexpr std::string_view kHead[] = {
      "<hr>\n<h3>Vyx&#153 Error Occurred While Processing Request</h3>\n",
      "<table BORDER>\n<tr>\n<td>\n",
      "<h4>Error Message:</h4>",
      "<p>Error Code = ",
      msg::kFormInvalid,
      ": ",
      "Form Entries Incomplete or Invalid",
      "<p><b>Explanation:</b></p>\n",
      "<P>",
      " One or more problems exist with the data you have entered: ",
  };
  for (std::string_view piece : kHead) ctx.channel.reply_write(piece);
}

int validate_form_fields(RequestContext& ctx) {
  ErrorPage page(ctx);
  if (any_rule_names(ctx.channel)) {
    check_missing_fields(ctx, page);
    if (!check_fields(ctx, page)) return 0;
  }
  check_form_action(ctx, page);
  if (!page.any()) return 1;
  write_validation_end(ctx);
  return 0;
}

}  // namespace vyx
