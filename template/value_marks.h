// What travels with a value besides its text, through variables, expressions and expansions: its origin,
// and whether it was cut to fit a size. A cut value may be shown on a page, never acted on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx {

struct ValueMarks {
  bool outside = false;   // of outside origin (see the SQL expansion)
  uint32_t cut_size = 0;  // the most characters a part of it was cut to, to fit a size; 0: it is whole

  constexpr ValueMarks() = default;
  // Explicit, so that a bare origin never says "whole" without the caller having thought of the cut.
  constexpr explicit ValueMarks(bool from_outside) : outside(from_outside) {}
  constexpr ValueMarks(bool from_outside, uint32_t cut_to) : outside(from_outside), cut_size(cut_to) {}

  constexpr bool is_cut() const { return cut_size != 0; }
  // A value made of this one and another carries both marks; the first cut is the one named.
  constexpr ValueMarks& operator|=(ValueMarks other) {
    outside = outside || other.outside;
    if (cut_size == 0) cut_size = other.cut_size;
    return *this;
  }
  // Records that the value was cut to `max` characters.
  constexpr void mark_cut(std::size_t max) {
    if (cut_size == 0) cut_size = max == 0 ? 1 : static_cast<uint32_t>(max);
  }
};

// The length to which a text longer than `max` bytes is cut: `max`, or less so that no UTF-8 character is
// split (a byte that is no part of a well-formed character may be cut anywhere).
inline std::size_t cut_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t lead = max;
  for (int back = 0; lead > 0 && back < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80; ++back)
    --lead;
  const auto first = static_cast<unsigned char>(text[lead]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return lead < max && lead + length > max ? lead : max;
}

// Cuts text to at most `max` bytes, never inside a UTF-8 character. True when anything was cut.
inline bool cut_to_fit(std::string& text, std::size_t max) {
  if (text.size() <= max) return false;
  text.resize(cut_length(text, max));
  return true;
}

}  // namespace vyx
