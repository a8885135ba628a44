// The text routines used everywhere: case-insensitive compare and search (ASCII letters only), bounded copy
// and append into fixed buffers, the blank test, heap-text replacement, in-place character replacement, the
// leading whole number of a text and HTML escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// The white space of the C library's "C" locale.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// The position after the run of digits that starts at i.
constexpr std::size_t skip_ascii_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i;
}

// 0 when equal ignoring case; otherwise negative or positive as the lower-cased texts sort. No lock.
int compare_nocase(std::string_view a, std::string_view b);
inline bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compare_nocase(a, b) == 0;
}

// First place where needle occurs in text ignoring case; an empty needle is found at 0. npos when absent.
std::size_t find_nocase(std::string_view text, std::string_view needle);
// Pointer form: a pointer into text, or nullptr.
const char* find_nocase(const char* text, const char* needle);

// Copies src into dst cut to size - 1 characters, always terminated; a null src gives the empty text.
// Source and destination may overlap. size >= 1.
void copy_bounded(char* dst, std::size_t size, const char* src);

// Appends as much of src as fits with the terminator; nothing when dst already fills the buffer.
void append_bounded(char* dst, std::size_t size, const char* src);

// 1 when text is null or empty (a text of spaces is not blank).
int is_blank(const char* text);

// Replaces a record's text: a null source changes nothing; otherwise the slot holds a copy. Always 1.
int set_heap_string(std::optional<std::string>& slot, const char* src);

// Overwrites every `from` by `to` in place.
void replace_char(char* text, char from, char to);
void replace_char(std::string& text, char from, char to);

// The whole number at the start of a text the way "%d" reads it: white space, an optional sign, digits.
// nullopt when no digit starts it or the number does not fit 32 bits.
std::optional<int32_t> read_leading_int32(std::string_view text);

// Appends text with &, <, >, " and ' written as character references, so that it cannot open markup.
void append_html_escaped(std::string& out, std::string_view text);

// Hash and equality ignoring ASCII case, for maps keyed by names.
struct NocaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};
struct NocaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return equals_nocase(a, b); }
};

// Hash of maps keyed by exact text, so that a lookup by string_view makes no string (with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace vyx
