// Numbers of the template language: our own readers and printers, so that no locale can change them.
#include "template/numbers.h"

#include <array>
#include <charconv>
#include <cmath>

#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {

// Reads the whole text or nothing: "+7" gives 7, and "2147483648" gives no value instead of a
// wrapped one. The plus is removed because from_chars does not accept it.
std::optional<int32_t> parse_int32(std::string_view text) {
  if (!is_integer(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the number at the start and ignores what follows: " -1.5e3x" gives -1500.
std::optional<double> read_leading_double(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa = i;
  i = skip_ascii_digits(text, i);
  bool digits = i > mantissa;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac = i + 1;
    const std::size_t after = skip_ascii_digits(text, frac);
    // A point needs a digit on at least one side: "5." and ".5" are numbers, "." is not.
    if (digits || after > frac) {
      digits = true;
      i = after;
    }
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    const std::size_t end = skip_ascii_digits(text, e);
    // An exponent without digits is left out of the number, so "2e+" reads as 2.
    if (end > e) i = end;
  }
  // The sign stays outside the range, since from_chars refuses a plus; it is applied to the result
  // at the end.
  const char* first = text.data() + mantissa;
  const char* last = text.data() + i;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: what the C reader gives, an infinity or zero.
    const std::string_view digits_text(first, static_cast<std::size_t>(last - first));
    const std::size_t e = digits_text.find_first_of("eE");
    // "1e-400" becomes zero and "1e400" infinity.
    const bool tiny = e != std::string_view::npos && e + 1 < digits_text.size() && digits_text[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string format_int(int32_t value) {
  // The longest value, -2147483648, takes 11 characters.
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
  // The library's spelling of a NaN may vary, so it is replaced by a fixed one; 1.5 gives
  // "1.500000000000".
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  return out;
}

}  // namespace vyx
