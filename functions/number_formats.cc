// Number formats for people: Format with its named formats and digit masks, NumberFormat, DecimalFormat,
// DollarFormat and YesNoFormat. Each tests the number shape first; named formats call the formatter with
// the value itself, never with a call text rebuilt from it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "runtime/strings.h"
#include "template/lexer.h"
#include "template/numbers.h"

namespace vyx {
namespace {

constexpr std::size_t kText = 8192;

// A number of the whole-number or decimal shape that a double holds (a text of hundreds of digits does not).
bool is_number_text(std::string_view v) {
  if (v.empty() || !is_decimal(v)) return false;
  const auto number = read_leading_double(v);
  return number && std::isfinite(*number);
}

// "%.*f" of a double, whole numbers of any size included.
std::string fixed(double value, int decimals) {
  std::vector<char> buf(static_cast<std::size_t>(decimals) + 350);
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

int decimals_of(std::string_view v) {
  const std::size_t dot = v.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(v.size() - dot - 1);
}

// The magnitude times 100, plus 0.5, cut, divided by 100; the sign restored (0 has none). In doubles, so
// amounts beyond 32 bits keep their whole part.
double round_cents(double value) {
  const double cents = std::floor(std::fabs(value) * 100 + 0.5) / 100;
  return cents == 0 ? 0 : std::copysign(cents, value);
}

// "," between every group of three digits of the integer part, a sign left alone.
std::string group_thousands(std::string_view text) {
  const std::size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::string(text);
  const std::size_t end = skip_ascii_digits(text, first);
  std::string out(text.substr(0, first));
  for (std::size_t i = first; i < end; ++i) {
    out += text[i];
    if (i + 1 < end && (end - i - 1) % 3 == 0) out += ',';
  }
  return out.append(text.substr(end));
}

std::optional<std::string> number_format(std::string_view v) {
  if (!is_number_text(v)) return std::nullopt;
  if (v.find('.') == std::string_view::npos) {
    const bool negative = v.front() == '-';
    std::string_view digits = v.substr(v.front() == '-' || v.front() == '+' ? 1 : 0);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return (negative && digits != "0" ? "-" : "") + group_thousands(digits);
  }
  std::string printed = fixed(round_cents(read_leading_double(v).value_or(0)), decimals_of(v));
  if (const std::size_t dot = printed.find('.'); dot != std::string::npos && printed.size() > dot + 3) {
    printed.resize(dot + 3);
  }
  return group_thousands(printed);
}

std::optional<std::string> decimal_format(std::string_view v) {
  if (!is_number_text(v)) return std::nullopt;
  return group_thousands(v);
}

std::optional<std::string> dollar_format(std::string_view v) {
  if (!is_number_text(v)) return std::nullopt;
  const auto number = read_leading_double(v);
  if (!number) return std::nullopt;
  const double amount = round_cents(*number);
  std::string grouped = group_thousands(fixed(amount, 2));
  return amount < 0 ? "$(" + grouped + ")" : "$" + grouped;
}

// Mode 1 Yes/No, 2 True/False, 3 On/Off: the first word when the whole part is not 0.
std::optional<std::string> yes_no(std::string_view v, int mode) {
  static constexpr std::string_view kWords[][2] = {{"Yes", "No"}, {"True", "False"}, {"On", "Off"}};
  if (!is_number_text(v) || mode < 1 || mode > 3) return std::nullopt;
  const std::string_view whole = v.substr(0, v.find('.'));
  const bool nonzero = whole.find_first_of("123456789") != std::string_view::npos;
  return std::string(kWords[mode - 1][nonzero ? 0 : 1]);
}

bool is_placeholder(char c) {
  return c == '0' || c == '?';
}

// The integer part of a mask, walked from its right with the value's digits from theirs.
std::string mask_integer(std::string_view mask, std::string_view digits) {
  std::string out;
  auto left = static_cast<std::ptrdiff_t>(digits.size());
  for (std::size_t i = mask.size(); i-- > 0;) {
    const char c = mask[i];
    const std::string_view further = mask.substr(0, i);
    if (is_placeholder(c)) {
      const bool took = left > 0;
      if (took) {
        out.insert(out.begin(), digits[static_cast<std::size_t>(--left)]);
      } else if (c == '0') {
        out.insert(out.begin(), '0');
      }
      if (took && further.find_first_of("0?") == std::string_view::npos && left > 0) {
        out.insert(0, digits.substr(0, static_cast<std::size_t>(left)));
        left = 0;
      }
    } else if (c == ',') {
      if (left > 0 || further.find('0') != std::string_view::npos) out.insert(out.begin(), ',');
    } else {
      out.insert(out.begin(), c);
    }
  }
  return out;
}

// The fraction part of a mask, from its first "." on, with the value's decimals from the first.
std::string mask_fraction(std::string_view mask, std::string_view decimals) {
  std::string out;
  std::size_t next = 0;
  for (const char c : mask) {
    if (!is_placeholder(c)) {
      out += c;
    } else if (next < decimals.size()) {
      out += decimals[next++];
    } else if (c == '0') {
      out += '0';
    }
  }
  return out;
}

// A custom mask of "0" and "?" placeholders; `exponent` is appended (Scientific).
std::optional<std::string> apply_format_mask(std::string_view mask, std::string_view v,
                                             std::string_view exponent = {}) {
  if (!is_number_text(v)) return std::nullopt;
  const bool negative = v.find('-') != std::string_view::npos;
  std::string value(v.substr(v.front() == '-' || v.front() == '+' ? 1 : 0));
  const double number = read_leading_double(value).value_or(0);
  if (mask.find('%') != std::string_view::npos) value = fixed(number * 100, decimals_of(value));
  const std::size_t mask_dot = mask.find('.');
  const std::string_view mask_tail = mask_dot == std::string_view::npos ? "" : mask.substr(mask_dot);
  const auto places = static_cast<int>(std::ranges::count_if(mask_tail, is_placeholder));
  if (places == 0 && value.find('.') != std::string::npos) {
    value = fixed(std::floor(read_leading_double(value).value_or(0) + 0.5), 0);
  }
  if (places > 0) value = fixed(read_leading_double(value).value_or(0), places);
  const std::size_t dot = value.find('.');
  const std::string_view digits = std::string_view(value).substr(0, dot);
  const std::string_view decimals = dot == std::string::npos ? "" : std::string_view(value).substr(dot + 1);
  std::string out = mask_integer(mask.substr(0, mask_dot), digits);
  if (mask_dot != std::string_view::npos) out += mask_fraction(mask_tail, decimals);
  return (negative ? "-" : "") + out + std::string(exponent);
}

// Scientific: the mantissa with 15 significant digits, then the mask "0.00" and the exponent.
std::optional<std::string> scientific(std::string_view v) {
  if (!is_number_text(v)) return std::nullopt;
  double m = read_leading_double(v).value_or(0);
  int e = 0;
  char sign = '+';
  if (std::fabs(m) >= 1) {
    for (; std::fabs(m) >= 10; ++e) m *= 0.1;
  } else if (m != 0) {
    sign = '-';
    for (; std::fabs(m) < 1; ++e) m *= 10;
  }
  const std::string exponent = std::string("E") + sign + (e < 10 ? "0" : "") + std::to_string(e);
  return apply_format_mask("0.00", fixed(m, 14), exponent);
}

// The whole number that begins the value cut at its first "."; a value that begins with no number has none.
std::optional<std::string> discard_decimal(std::string_view v) {
  const auto whole = read_leading_int32(v.substr(0, v.find('.')));
  if (!whole) return std::nullopt;
  return apply_format_mask("0", format_int(*whole));
}

// Trailing zeros of the decimals and leading zeros go; "4." becomes "4.0", "000" "0".
std::string normalise(std::string v) {
  if (v.find('.') != std::string::npos) {
    while (!v.empty() && v.back() == '0') v.pop_back();
    if (!v.empty() && v.back() == '.') v += '0';
  }
  const std::size_t zeros = std::min(v.find_first_not_of('0'), v.size());
  v.erase(0, zeros);
  if (zeros > 0 && (v.empty() || v.front() == '.')) v.insert(v.begin(), '0');
  return v;
}

std::optional<std::string> named_or_mask(std::string_view format, const std::string& v) {
  using Formatter = std::optional<std::string> (*)(std::string_view);
  static constexpr struct {
    std::string_view name;
    Formatter formatter;
    int yes_no_mode;
    std::string_view mask;
  } kNamed[] = {
      {"General Number", nullptr, 0, ""},
      {"Currency", dollar_format, 0, ""},
      {"Percent", nullptr, 0, "0.00%"},
      {"Yes/No", nullptr, 1, ""},
      {"Fixed", nullptr, 0, "0.00"},
      {"Standard", number_format, 0, ""},
      {"Discard Decimal", discard_decimal, 0, ""},
      {"Scientific", scientific, 0, ""},
      {"True/False", nullptr, 2, ""},
      {"On/Off", nullptr, 3, ""},
  };
  for (const auto& n : kNamed) {
    if (!equals_nocase(format, n.name)) continue;
    if (n.formatter) return n.formatter(v);
    if (n.yes_no_mode) return yes_no(v, n.yes_no_mode);
    if (!n.mask.empty()) return apply_format_mask(n.mask, v);
    return v;
  }
  return apply_format_mask(format, v);
}

int format_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string value, format;
  if (!reader.open()) return 0;
  const ArgumentRead r = reader.next(value, 4096);
  if (r == kArgumentFailed) return 0;
  if (r == kArgumentMore && reader.next(format, 2048) == kArgumentFailed) return 0;
  const std::string v = normalise(std::move(value));
  const auto result = format.empty() ? std::optional<std::string>(v) : named_or_mask(format, v);
  if (!result) return 0;
  return put_value(ctx, call, size, *result);
}

using OneArgument = std::optional<std::string> (*)(std::string_view);

int one_argument(RequestContext& ctx, std::string& call, std::size_t size, RowView row, OneArgument f) {
  CallReader reader(ctx, call, row);
  std::string value;
  if (!reader.open() || reader.next(value, kText) == kArgumentFailed) return 0;
  const auto result = f(value);
  if (!result) return 0;
  return put_value(ctx, call, size, *result);
}

int numberformat_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  return one_argument(ctx, call, size, row, number_format);
}
int decimalformat_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  return one_argument(ctx, call, size, row, decimal_format);
}
int dollarformat_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  return one_argument(ctx, call, size, row, dollar_format);
}
int yesnoformat_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  return one_argument(ctx, call, size, row, [](std::string_view v) { return yes_no(v, 1); });
}

}  // namespace

void register_number_formats() {
  static constexpr HandlerRow kHandlers[] = {
      {"Format", format_value},
      {"NumberFormat", numberformat_value},
      {"DecimalFormat", decimalformat_value},
      {"DollarFormat", dollarformat_value},
      {"YesNoFormat", yesnoformat_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
