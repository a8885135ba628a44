#include "runtime/strings.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace vyx {

namespace {

// ascii_lower by table: names are hashed and compared on every lookup of every request.
constexpr auto kLower = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<unsigned char>(ascii_lower(static_cast<char>(c)));
  return table;
}();

unsigned char lower_byte(char c) {
  return kLower[static_cast<unsigned char>(c)];
}

}  // namespace

int compare_nocase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;  // most names are compared with themselves as they were written
    const unsigned char ca = lower_byte(a[i]), cb = lower_byte(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::size_t find_nocase(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > text.size()) return std::string_view::npos;
  // Only where the first character matches is the rest compared: most places fail at that one test.
  const char lower = ascii_lower(needle[0]), upper = ascii_upper(needle[0]);
  const std::string_view rest = needle.substr(1);
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (lower == upper) {  // no letter: the library's search finds the candidates
      i = text.find(lower, i);
      if (i == std::string_view::npos || i > last) break;
    } else if (text[i] != lower && text[i] != upper) {
      continue;
    }
    if (equals_nocase(text.substr(i + 1, rest.size()), rest)) return i;
  }
  return std::string_view::npos;
}

const char* find_nocase(const char* text, const char* needle) {
  const std::size_t at = find_nocase(std::string_view(text), std::string_view(needle));
  return at == std::string_view::npos ? nullptr : text + at;
}

void copy_bounded(char* dst, std::size_t size, const char* src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  std::size_t count = std::strlen(src) + 1;
  if (count > size) count = size;
  std::memmove(dst, src, count);
  dst[size - 1] = '\0';
}

void append_bounded(char* dst, std::size_t size, const char* src) {
  const std::size_t used = std::strlen(dst);
  if (used + 1 >= size) return;  // already full
  const std::size_t room = size - used - 1;
  const std::size_t len = std::strlen(src);
  const std::size_t take = len < room ? len : room;
  std::memcpy(dst + used, src, take);
  dst[used + take] = '\0';
}

int is_blank(const char* text) {
  return (text == nullptr || text[0] == '\0') ? 1 : 0;
}

int set_heap_string(std::optional<std::string>& slot, const char* src) {
  if (src != nullptr) slot.emplace(src);
  return 1;
}

void replace_char(char* text, char from, char to) {
  for (; *text != '\0'; ++text)
    if (*text == from) *text = to;
}

void replace_char(std::string& text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
}

void append_html_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::size_t NocaseHash::operator()(std::string_view s) const noexcept {
  // FNV-1a over the lower-cased bytes.
  std::size_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= lower_byte(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::optional<int32_t> read_leading_int32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size() || !is_ascii_digit(text[i])) return std::nullopt;
  // Read here rather than through from_chars: it is asked for every value of every request. The magnitude
  // stops growing past what 32 bits hold, however many leading zeros come first.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace vyx
