// The text form of the card decoder's substitution table (setting [Admin] CardCodePassword): ten different
// digits, the code symbol of 0, of 1, ... of 9. A secret: never logged.
#pragma once

#include <string_view>

namespace vyx {

// The built-in table, used when the setting is missing or invalid.
inline constexpr std::string_view kDefaultCardCode = "8302741965";

// Whether a text is a table: ten different digits.
bool card_code_valid(std::string_view code);

}  // namespace vyx
