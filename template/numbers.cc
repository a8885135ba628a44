// Numbers of the template language: our own readers and printers, so that no locale can change them.
#include "template/numbers.h"

#include <array>
#include <charconv>
#include <cmath>

#include "template/lexer.h"

namespace vyx {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<int32_t> parse_int32(std::string_view text) {
  if (!is_integer(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> read_leading_double(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa = i;
  i = skip_digits(text, i);
  bool digits = i > mantissa;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac = i + 1;
    const std::size_t after = skip_digits(text, frac);
    if (digits || after > frac) {
      digits = true;
      i = after;
    }
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const std::size_t end = skip_digits(text, e);
    if (end > e) i = end;
  }
  const char* first = text.data() + mantissa;
  const char* last = text.data() + i;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what the C reader gives, an infinity or zero.
    const std::string_view digits_text(first, static_cast<std::size_t>(last - first));
    const std::size_t e = digits_text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < digits_text.size() && digits_text[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int32_t> read_leading_int32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t end = skip_digits(text, i);
  if (end == i) return std::nullopt;
  if (text[start] == '+') ++start;
  int32_t value = 0;
  const auto [p, ec] = std::from_chars(text.data() + start, text.data() + end, value);
  if (ec != std::errc() || p != text.data() + end) return std::nullopt;
  return value;
}

std::string format_int(int32_t value) {
  std::array<char, 16> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

std::string format_fixed12(double value) {
  // The widest fixed form of a double: 309 integer digits, a sign, a point and 12 decimals.
  std::array<char, 400> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 12);
  if (ec != std::errc()) return std::string();
  std::string out(buf.data(), end);
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  return out;
}

}  // namespace vyx
