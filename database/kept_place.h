// Keys for what a scan of a kept template text gives from one place: the same text (named by the id of its
// kept tokens), place and mode always give the same result, so such a result is kept for every request.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "template/lexer.h"

namespace vyx {

// Names the scan of `text` from `position` in `mode`; empty when the lexer keeps no tokens for that text.
inline std::string kept_place_key(const Lexer& lexer, std::string_view text, int32_t position, char mode) {
  if (lexer.kept == nullptr || lexer.kept_text != text.data() || lexer.kept->text_size != text.size())
    return {};
  std::string key(sizeof lexer.kept->id + sizeof position + 1, '\0');
  std::memcpy(key.data(), &lexer.kept->id, sizeof lexer.kept->id);
  std::memcpy(key.data() + sizeof lexer.kept->id, &position, sizeof position);
  key.back() = mode;
  return key;
}

}  // namespace vyx
