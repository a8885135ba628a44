// The sender's side of the system's card code, for tests of DecodeCC: a lead digit, the digits, their sum and
// weighted sum modulo 10, each shifted by the key and its place and substituted, then the key's own symbol.
#pragma once

#include <string>
#include <string_view>

#include "runtime/card_code.h"

namespace vyx::test {

inline std::string encode_card(std::string_view digits, char lead, int key,
                               std::string_view table = kDefaultCardCode) {
  std::string plain = std::string(1, lead) + std::string(digits);
  int sum = 0, weighted = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    sum += plain[i] - '0';
    weighted += static_cast<int>(i + 1) * (plain[i] - '0');
  }
  plain += static_cast<char>('0' + sum % 10);
  plain += static_cast<char>('0' + weighted % 10);
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    out += table[static_cast<std::size_t>((plain[i] - '0' + key + static_cast<int>(i % 10)) % 10)];
  }
  return out + table[static_cast<std::size_t>(key)];
}

}  // namespace vyx::test
