// Header tags: vyxlocation and vyxcookie store pending "Location:" and "Set-Cookie:" lines in the request
// context; the run of the request's template writes them before the held body.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vyx {

struct RequestContext;
struct Lexer;

// vyxlocation URL="..." >: called with the Lexer in hash mode -1; the runner ends the level after it.
int exec_vyxlocation(RequestContext& ctx, Lexer& lexer, std::string_view text);

// vyxcookie name=... value=... [expires=...] [secure] >: called with the Lexer in hash mode 0.
int exec_vyxcookie(RequestContext& ctx, Lexer& lexer, std::string_view text);

// Puts the pair into the request's cookie table (a name already there, ignoring case, gets the new value).
// 0 when the table is full and the name is new.
int put_request_cookie(RequestContext& ctx, std::string_view name, std::string_view value);

// Rewrites an expiry in place as "Wdy, DD-Mon-YYYY HH:MM:SS GMT": a whole number N is N days from now, "Now"
// is yesterday (the cookie expires), "Never" is the last second of year 9999; any other text stays as
// written. 1, or 0 when the date cannot be composed (the text is then left as it was).
int cookie_expiry_date(std::string& expiry);
// The same with a given present moment.
int cookie_expiry_date_at(std::time_t now, std::string& expiry);

// A header value may hold no CR, LF or NUL: each would end the header line early.
bool is_header_safe(std::string_view value);

}  // namespace vyx
