// Card numbers: the check digit test of ValidateCC and the system's own substitution code of DecodeCC.
#pragma once

#include <string>
#include <string_view>

namespace vyx {

// 0 for an invalid number (a length other than 15 or 16, a non-digit, a wrong check digit); for a valid one
// 1 (15 digits starting with 3), 2 (starting with 4), 3 (with 5), 4 (with 6011) or 9.
int check_card_number(std::string_view number);

// Decodes an encoded card text in place with a table in the text form of card_code.h (an invalid one means
// the built-in table): a lead symbol, the body, two check symbols and the key symbol, all digits. True when
// the check symbols agree; the text is then the body, four characters shorter.
bool decode_cc(std::string& text, std::string_view table);

}  // namespace vyx
