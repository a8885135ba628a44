// Kept tokens: a walk on the tokens kept for a text gives what lexing the text gives, token by token and in
// the Lexer's state, and reads that leave the kept walk lex as usual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {
namespace {

struct Read {
  int code;
  std::string ws;
  std::string token;
  int32_t position;
  int32_t line;
  bool cut;
  bool operator==(const Read&) const = default;
};

// Reads the whole text in hash mode -1, with the tokens kept for it or without.
std::vector<Read> walk(std::string_view text, const KeptTokens* kept) {
  Lexer lexer;
  const KeptTokensScope scope(lexer, kept, text);
  lexer.hash_mode = kHashPlain;
  std::vector<Read> reads;
  std::string token;
  for (;;) {
    const int code = read_token(lexer, text, token);
    reads.push_back({code, lexer.ws, token, lexer.position, lexer.line, lexer.token_cut});
    if (code == TOKEN_END) return reads;
  }
}

struct KeptCase {
  const char* name;
  std::string text;
};

const std::vector<KeptCase> kKeptCases = {
    {"empty", ""},
    {"tags and text", "<HTML>\n <vyxif #a > b#>yes<vyxelse>no</vyxif>\r\n\t</HTML>"},
    {"operators and numbers", "a != b !=$ c =$ d && e || f :: g 1.5 .5 12. -3 +4 %*/^"},
    {"hash marks and quotes", "## # #x# \"q\" 'r' ;,?[]{}\\"},
    {"white space over its limit", std::string(300, ' ') + "x" + std::string(250, '\n') + "y"},
    {"a word over its limit", "<" + std::string(1500, 'w') + ">tail"},
    {"a NUL ends the text", std::string("ab cd\0ef gh", 11)},
    {"white space at the end", "word \n\t "},
    {"bytes above 127", "caf\xC3\xA9 \xFF\xFE"},
    {"tags with expressions",
     "<vyxset a = #b + 1#><vyxif #a## > 1#>x##y<vyxprint>#a# and \"#b#\" ##</vyxprint> #open"},
    {"a hash mark before a tag", "color:#fff; <VYXSET x = \"##\"> #x#"},
    {"an expression cut at its limit", "<vyxset v = #" + std::string(1200, 'e') + "#> after"},
    {"closing tags", "</b> </vyxdbquery> < / vyxif>\n<vyxfoo x> </ VYXDBQUERY > <\n/\tp>"},
};

class KeptTokensTable : public testing::TestWithParam<KeptCase> {};

// One read in a hash mode from a position, with the tokens kept for the text or without.
Read read_at(std::string_view text, const KeptTokens* kept, HashMode mode, int32_t position) {
  Lexer lexer;
  const KeptTokensScope scope(lexer, kept, text);
  lexer.hash_mode = mode;
  lexer_set_pos(lexer, position);
  std::string token;
  const int code = read_token(lexer, text, token);
  return {code, lexer.ws, token, lexer.position, lexer.line, lexer.token_cut};
}

TEST_P(KeptTokensTable, WalkGivesWhatLexingGives) {
  const KeptCase& c = GetParam();
  KeptTokens kept;
  keep_tokens(c.text, kept);
  ASSERT_FALSE(kept.tokens.empty());
  EXPECT_EQ(walk(c.text, &kept), walk(c.text, nullptr));
}

TEST_P(KeptTokensTable, ReadsFromAnyPlaceInAnyModeGiveWhatLexingGives) {
  const KeptCase& c = GetParam();
  KeptTokens kept;
  keep_tokens(c.text, kept);
  for (HashMode mode : {kHashPlain, kHashExpressions, kHashUnescaped}) {
    for (int32_t p = 0; p <= static_cast<int32_t>(c.text.size()); ++p) {
      ASSERT_EQ(read_at(c.text, &kept, mode, p), read_at(c.text, nullptr, mode, p))
          << "mode " << int{mode} << " at " << p;
    }
  }
}

// A text of text units only is taken whole from its start exactly as a run and its end are taken; any other
// text, a start elsewhere or too little room take nothing.
TEST_P(KeptTokensTable, AWholeTextIsItsRunAndItsEnd) {
  const KeptCase& c = GetParam();
  KeptTokens kept;
  keep_tokens(c.text, kept);
  for (const std::size_t room : {std::string_view::npos, std::size_t{0}, std::size_t{6}, std::size_t{40}}) {
    Lexer whole;
    const KeptTokensScope whole_scope(whole, &kept, c.text);
    whole.hash_mode = kHashPlain;
    const std::string_view taken = take_whole_text(whole, c.text, room);
    Lexer parts;
    const KeptTokensScope parts_scope(parts, &kept, c.text);
    parts.hash_mode = kHashPlain;
    TextRunStop stop;
    const std::string_view run = take_text_run(parts, c.text, room, stop);
    if (taken.empty()) {
      EXPECT_EQ(whole.position, 0);
      EXPECT_FALSE(stop.at_end && !run.empty()) << "room " << room;  // a whole run that fits was there
      continue;
    }
    ASSERT_TRUE(stop.at_end) << "room " << room;
    take_text_end(parts, c.text);
    EXPECT_EQ(taken, run);
    EXPECT_EQ(whole.position, parts.position);
    EXPECT_EQ(whole.line, parts.line);
    EXPECT_EQ(whole.ws, parts.ws);
    EXPECT_EQ(whole.token_cut, parts.token_cut);
    EXPECT_EQ(whole.kept_next[0], parts.kept_next[0]);
  }
  // Not from the start: nothing.
  Lexer later;
  const KeptTokensScope scope(later, &kept, c.text);
  later.hash_mode = kHashPlain;
  lexer_set_pos(later, 1);
  EXPECT_TRUE(take_whole_text(later, c.text, std::string_view::npos).empty());
}

// A run of text taken at once is what reading its tokens one by one gives: the same characters (white space
// and token after token), the same end state, no vyx tag and no "</vyxdbquery" inside, never over its room;
// the end it stops at is then taken as reading it would take it.
TEST_P(KeptTokensTable, ATextRunIsTheTokensItStandsFor) {
  const KeptCase& c = GetParam();
  KeptTokens kept;
  keep_tokens(c.text, kept);
  for (const KeptToken& at : kept.tokens) {
    for (const std::size_t room : {std::string_view::npos, std::size_t{0}, std::size_t{6}, std::size_t{40}}) {
      Lexer lexer;
      const KeptTokensScope scope(lexer, &kept, c.text);
      lexer.hash_mode = kHashPlain;
      lexer_set_pos(lexer, at.start);
      TextRunStop stop;
      const std::string_view run = take_text_run(lexer, c.text, room, stop);
      if (run.empty()) {
        EXPECT_EQ(lexer.position, at.start);
        continue;
      }
      EXPECT_LE(run.size(), room);
      Lexer one_by_one;
      one_by_one.hash_mode = kHashPlain;
      lexer_set_pos(one_by_one, at.start);
      std::string written, token, previous, before_previous;
      while (one_by_one.position < lexer.position) {
        ASSERT_NE(read_token(one_by_one, c.text, token), TOKEN_END);
        EXPECT_FALSE(previous == "<" && equals_nocase(token.substr(0, 3), "vyx")) << token;
        EXPECT_FALSE(before_previous == "<" && previous == "/" && equals_nocase(token, "vyxdbquery"));
        written += one_by_one.ws + token;
        before_previous = previous;
        previous = token;
      }
      EXPECT_EQ(written, run) << "from " << at.start;
      EXPECT_EQ(one_by_one.position, lexer.position);
      EXPECT_EQ(one_by_one.line, lexer.line);
      EXPECT_EQ(one_by_one.ws, lexer.ws);
      if (!stop.at_end) continue;
      take_text_end(lexer, c.text);
      EXPECT_EQ(read_token(one_by_one, c.text, token), TOKEN_END);
      EXPECT_EQ(one_by_one.position, lexer.position);
      EXPECT_EQ(one_by_one.line, lexer.line);
      EXPECT_EQ(one_by_one.ws, lexer.ws);
      EXPECT_EQ(one_by_one.token_cut, lexer.token_cut);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lexer, KeptTokensTable, testing::ValuesIn(kKeptCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(KeptTokens, TagReadsAreKeptAndOtherPlacesOrTextsLex) {
  const std::string text = "<vyxset a = #b + 1#> text";
  KeptTokens kept;
  keep_tokens(text, kept);
  EXPECT_FALSE(kept.tag_tokens.empty());
  Lexer lexer;
  const KeptTokensScope scope(lexer, &kept, text);
  std::string token;
  // Hash mode 0, as the tag reads its attributes: the expression is one token.
  lexer.hash_mode = kHashExpressions;
  lexer_set_pos(lexer, 11);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_EXPRESSION);
  EXPECT_EQ(token, "#b + 1#");
  // A position inside a kept token.
  lexer.hash_mode = kHashPlain;
  lexer_set_pos(lexer, 3);
  EXPECT_EQ(read_token(lexer, text, token), TOKEN_IDENTIFIER);
  EXPECT_EQ(token, "xset");
  // Another text of the same size.
  const std::string other = "<vyxget b = #c - 2#> tExt";
  lexer_set_pos(lexer, 0);
  read_token(lexer, other, token);
  read_token(lexer, other, token);
  EXPECT_EQ(token, "vyxget");
}

TEST(KeptTokens, ScopeRestoresTheOuterTokens) {
  const std::string outer = "<a> b";
  const std::string inner = "c <d>";
  KeptTokens outer_kept, inner_kept;
  keep_tokens(outer, outer_kept);
  keep_tokens(inner, inner_kept);
  Lexer lexer;
  const KeptTokensScope a(lexer, &outer_kept, outer);
  {
    const KeptTokensScope b(lexer, &inner_kept, inner);
    EXPECT_EQ(lexer.kept, &inner_kept);
  }
  EXPECT_EQ(lexer.kept, &outer_kept);
  EXPECT_EQ(lexer.kept_text, outer.data());
}

}  // namespace
}  // namespace vyx
