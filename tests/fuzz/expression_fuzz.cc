// Fuzz target for the template lexer and expression parser: the input is lexed as a text in the three hash
// modes (plain, value and signed value tokens) and parsed as an expression, with and without doubled quotes.
// A parse that succeeds must give a postfix list that a walk can take apart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/lexer.h"
#include "template/parser.h"

namespace {

void lex_all(std::string_view text, int mode) {
  std::string token;
  for (int reader = 0; reader < 3; ++reader) {
    vyx::Lexer lexer;
    lexer.hash_mode = static_cast<vyx::HashMode>(mode);
    for (;;) {
      const int32_t before = lexer.position;
      int code;
      if (reader == 0) {
        code = vyx::read_token(lexer, text, token);
      } else if (reader == 1) {
        code = vyx::read_value_token(lexer, text, true, token);
      } else {
        code = vyx::read_signed_value_token(lexer, text, false, token);
      }
      if (token.size() > vyx::kMaxTokenLength || lexer.ws.size() > vyx::kMaxWhiteSpace) __builtin_trap();
      if (code == vyx::TOKEN_END) break;
      if (lexer.position <= before) __builtin_trap();  // every token moves on
    }
  }
}

void check_postfix(const vyx::ExprList& list) {
  int values = 0;
  for (const vyx::ExprNode& n : list) {
    if (n.kind == vyx::NODE_OPERAND) {
      ++values;
    } else if (n.kind == vyx::NODE_PREFIX && values >= 1) {
      continue;
    } else if (n.kind == vyx::NODE_BINARY && values >= 2) {
      --values;
    } else {
      __builtin_trap();
    }
  }
  if (values != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int mode : {-1, 0, 1}) lex_all(text, mode);
  for (bool keep_doubled_quotes : {false, true}) {
    vyx::ExprList list;
    if (vyx::parse_expression_list(text, list, false, keep_doubled_quotes)) check_postfix(list);
  }
  return 0;
}
