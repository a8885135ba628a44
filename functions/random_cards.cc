// Rnd, from one random state that all requests share, and the card functions ValidateCC and DecodeCC, whose
// arguments never reach the log.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "functions/call_reader.h"
#include "functions/families.h"
#include "functions/random_cards.h"
#include "platform/clock.h"
#include "platform/locks.h"
#include "runtime/card_code.h"
#include "runtime/config.h"
#include "runtime/request_context.h"
#include "template/lexer.h"
#include "template/numbers.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The generator's state, shared by all requests; 0: not seeded yet. Guarded by random_lock. A whole 64-bit
// state, so that the sequence does not fall into a short cycle as a state of one 15-bit draw would.
uint64_t random_state = 0;

// One draw under random_lock, from reading the state to storing it: two requests never start from one
// state. Our generator (64-bit linear congruential) gives whole numbers from 0 to 32767.
double draw() {
  ProcessLock lock(LockId::kRandom);
  if (random_state == 0) random_state = static_cast<uint64_t>(steady_ms()) | 1u;
  random_state = random_state * 6364136223846793005u + 1442695040888963407u;
  const auto number = static_cast<int32_t>(random_state >> 49);
  return number / 32768.0;
}

// The number of decimals Rnd prints: a decimal rounds (2.5 gives 2, 2.6 gives 3).
std::optional<int64_t> decimals_of(std::string_view argument) {
  if (argument.find('.') == std::string_view::npos) return read_leading_int32(argument);
  const auto value = read_leading_double(argument);
  if (!value || !std::isfinite(*value) || std::fabs(*value) > 1e9) return std::nullopt;
  const double whole = std::trunc(*value);
  return static_cast<int64_t>(whole) + (*value - whole > 0.5 ? 1 : 0);
}

int rnd_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row);
  std::string argument;
  if (!reader.open() || reader.next(argument, 8192) == kArgumentFailed) return 0;
  const double value = draw();
  auto n = decimals_of(argument);
  if (!n) return 0;
  const auto room = static_cast<int64_t>(size) - 3;
  if (*n > room) {
    n = room;
  } else if (*n < 0) {
    n = 1;
  }
  if (*n > 12) n = 12;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", static_cast<int>(std::max<int64_t>(*n, 0)), value);
  return put_value(ctx, call, size, text);
}

int validatecc_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string number;
  if (!reader.open() || reader.next(number, 8192) == kArgumentFailed) return 0;
  return put_value(ctx, call, size, format_int(check_card_number(number)));
}

// The "#variable#" that ends a DecodeCC call at `from`, its marks written single or doubled ("##v##" inside
// an expression).
bool variable_reference(std::string_view call, int32_t from, std::string& reference) {
  std::string_view rest = call.substr(std::min(call.size(), static_cast<std::size_t>(std::max(from, 0))));
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string marked(rest.substr(0, close));
  for (std::size_t at = marked.find("##"); at != std::string::npos; at = marked.find("##", at + 1)) {
    marked.erase(at, 1);
  }
  Lexer lexer;
  std::string rest_token;
  if (read_token(lexer, marked, reference) != TOKEN_EXPRESSION) return false;
  return read_token(lexer, marked, rest_token) == TOKEN_END;
}

// DecodeCC(text, #variable#): the decoded text, the variable set to "1"; a text that does not decode gives
// the empty text and "0".
int decodecc_value(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int) {
  CallReader reader(ctx, call, row, kHashPlain);
  std::string text, variable;
  if (!reader.open() || reader.next(text, 8192) != kArgumentMore) return 0;
  if (!variable_reference(call, reader.lexer().position, variable)) return 0;
  const bool decoded = decode_cc(text, config_snapshot()->card_code_password);
  if (!set_variable_subscripted(ctx, variable, decoded ? "1" : "0", row)) return 0;
  return put_value(ctx, call, size, decoded ? text : "");
}

}  // namespace

int check_card_number(std::string_view number) {
  const std::size_t length = number.size();
  if (length != 15 && length != 16) return 0;
  int sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (number[i] < '0' || number[i] > '9') return 0;
    if (i + 1 == length) break;
    int product = (number[i] - '0') * ((length - i) % 2 == 0 ? 2 : 1);
    if (product >= 10) product = product / 10 + product % 10;
    sum += product;
  }
  if (number.back() - '0' != (10 - sum % 10) % 10) return 0;
  if (length == 15 && number[0] == '3') return 1;
  if (number[0] == '4') return 2;
  if (number[0] == '5') return 3;
  if (number.starts_with("6011")) return 4;
  return 9;
}

namespace {

int digit_of(char c) {
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// The check symbols of a decoded text: its digit sum and its weighted digit sum, modulo 10.
std::pair<int, int> check_digits(std::string_view digits) {
  int plain = 0, weighted = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    plain += digits[i] - '0';
    weighted += static_cast<int>(i + 1) * (digits[i] - '0');
  }
  return {plain % 10, weighted % 10};
}

}  // namespace

bool decode_cc(std::string& text, std::string_view table) {
  if (!card_code_valid(table)) table = kDefaultCardCode;
  if (text.size() < 4) return false;
  int inverse[10];
  for (int d = 0; d < 10; ++d) inverse[table[static_cast<std::size_t>(d)] - '0'] = d;
  const int key_symbol = digit_of(text.back());
  if (key_symbol < 0) return false;
  const int key = inverse[key_symbol];
  std::string plain;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const int symbol = digit_of(text[i]);
    if (symbol < 0) return false;
    plain += static_cast<char>('0' + (inverse[symbol] - key - static_cast<int>(i) % 10 + 20) % 10);
  }
  const std::string_view checked = std::string_view(plain).substr(0, plain.size() - 2);
  const auto [plain_sum, weighted_sum] = check_digits(checked);
  if (plain[plain.size() - 2] - '0' != plain_sum || plain.back() - '0' != weighted_sum) return false;
  text = plain.substr(1, plain.size() - 3);
  return true;
}

void register_random_and_cards() {
  static constexpr HandlerRow kHandlers[] = {
      {"Rnd", rnd_value},
      {"ValidateCC", validatecc_value},
      {"DecodeCC", decodecc_value},
  };
  register_handlers(kHandlers);
}

}  // namespace vyx
