// Numbers of the template language: whole numbers as 32-bit signed values, decimals read from the start of a
// text, and the two printed forms of results. No locale is involved anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

// A text that is_integer and fits 32 bits; nullopt otherwise (a longer one counts as a decimal).
std::optional<int32_t> parse_int32(std::string_view text);

// The number at the start of a text the way "%lf" reads it: white space skipped, then the longest prefix of
// the form [sign] digits [. digits] [e [sign] digits]. No hexadecimal, no inf or nan. nullopt when no number
// starts the text.
std::optional<double> read_leading_double(std::string_view text);

// "%ld" of a 32-bit value and "%.12lf" of a double.
std::string format_int(int32_t value);
std::string format_fixed12(double value);

// 32-bit arithmetic with wrap-around.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// The remainder with the sign of the left operand; INT32_MIN % -1 is 0. b must not be 0.
inline int32_t int_remainder(int32_t a, int32_t b) {
  return b == -1 ? 0 : a % b;
}

}  // namespace vyx
