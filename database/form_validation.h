// Form validation: the rule fields that travel with a form (F_required, F_range, F_integer, F_float,
// F_mask=..., F_date) are checked against the request's variables, and a page listing the problems is written
// when any fail.
#pragma once

#include <string_view>

namespace vyx {

struct RequestContext;

// 1 valid; 0 invalid, the error page written to the reply. May round an _integer field in place.
int validate_form_fields(RequestContext& ctx);

// Writes the head of the error page when first_error is true.
void write_validation_head(RequestContext& ctx, bool first_error);

// The mask is the text after the first "=" of the rule's name; a name without "=" passes every value.
int check_rule_mask(std::string_view rule_name, std::string_view value);
// 1 when one of the "|"-separated masks matches the whole value.
int match_mask_alternatives(std::string_view masks, std::string_view value);
// 1 when the whole value matches the whole mask; escaped: the mask's first character is taken literally.
// Runs in time proportional to the value's length times the mask's.
int match_mask(std::string_view mask, std::string_view value, bool escaped);

// The mask character classes (ASCII).
int is_mask_digit(char c);
int is_mask_letter(char c);
int is_mask_alnum(char c);
int is_mask_printable(char c);  // codes 32 to 126 and 128 to 255

}  // namespace vyx
