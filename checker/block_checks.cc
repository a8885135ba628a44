// Block heads and bodies, the fixed sequences of the language tags, and the print and transaction bodies.
#include "checker/attribute_check.h"
#include "checker/tag_checks.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

// ---- fixed sequences: each step reads one token and expects something of it

enum class Expect : uint8_t {
  kVariable,
  kEquals,
  kExpression,
  // The token is consumed whatever it is, even a ">", so the fail message of such a step is left
  // empty. Just the end of the text can stop the check here.
  kAnything,
  kWord,         // `word`, ignoring case
  kClose,        // ">": the check ends with 1
  kCloseOrWord,  // ">" ends the check with 1, `word` goes on
};

// Every failure that ends the check ends it with 1, since 0 is kept for a text that runs out.
// kResync is the one choice under which later steps can still be checked.
enum class OnFail : uint8_t {
  kResync,            // the message, then checker_resync: 1 ends the check with 1, 0 goes on
  kResyncEnd,         // the message, checker_resync, the check ends with 1
  kEnd,               // the message, the check ends with 1
  kLessThanGiveBack,  // "<" is given back silently, any other token gets the message; the check ends with 1
};

// One row of a sequence. `word` matters for kWord and kCloseOrWord alone, and must be set for
// them. Rows that do not name an OnFail get kResync, so a mistake in the middle of a tag need not
// hide later ones.
struct SequenceStep {
  CheckRead read;
  Expect expect;
  std::string_view end_message;  // the text ends: the message, the check ends with 0
  std::string_view fail_message;
  OnFail on_fail = OnFail::kResync;
  std::string_view word = {};
};

// Tests the token without reading or reporting. For kCloseOrWord it accepts both outcomes alike;
// check_sequence looks at the token again to tell the ">" that ends the tag from the word that
// continues it.
bool meets(const CheckScan& s, const SequenceStep& step, const std::string& token) {
  switch (step.expect) {
    case Expect::kVariable:
      return checker_is_variable(token);
    case Expect::kEquals:
      return token == "=";
    case Expect::kExpression:
      return checker_is_expression(token, s.checker.profile);
    case Expect::kAnything:
      return true;
    case Expect::kWord:
    case Expect::kCloseOrWord:
      return equals_nocase(token, step.word) || (step.expect == Expect::kCloseOrWord && token == ">");
    case Expect::kClose:
      return token == ">";
  }
  return false;
}

// Walks the steps in order, one token for each, with no way back or repeat. For vyxFor, `i = 1 to
// 5 >` meets the first five steps and returns 1 at the ">" of the sixth; with `step 2 >` the sixth
// step meets the word and the last two are used as well. A failed step that goes on moves to the
// next step, not to the same one again.
template <std::size_t N>
int check_sequence(CheckScan& s, const SequenceStep (&steps)[N]) {
  std::string token;
  for (const SequenceStep& step : steps) {
    if (checker_read(s, step.read, token) == TOKEN_END) {
      checker_report(s, step.end_message);
      return 0;
    }
    if (meets(s, step, token)) {
      // The step's expectation is tested along with the token because a kAnything step also
      // accepts ">", and there it counts as the value and must not end the tag.
      if (token == ">" && (step.expect == Expect::kClose || step.expect == Expect::kCloseOrWord)) return 1;
      continue;
    }
    // Tested before the message, so a "<" ends the tag silently and is there again for the caller
    // as the start of the next tag. Any other token falls to the message below and ends the check
    // without being given back.
    if (step.on_fail == OnFail::kLessThanGiveBack && token == "<") {
      checker_unread(s);
      return 1;
    }
    checker_report(s, step.fail_message);
    if (step.on_fail == OnFail::kEnd || step.on_fail == OnFail::kLessThanGiveBack) return 1;
    // Called before on_fail is looked at, because kResyncEnd also needs the scan moved on before
    // it ends the check. For that choice the result makes no difference.
    const int ends = checker_resync(s, token);
    if (ends || step.on_fail == OnFail::kResyncEnd) return 1;
  }
  return 1;
}

constexpr auto kTok = CheckRead::kToken;
constexpr auto kVal = CheckRead::kValue;
constexpr auto kSig = CheckRead::kSignedValue;

// The counter, its "=", the range and an optional step. The bounds and the step use the signed
// reader. The sixth row is where the tag may end; something that is neither ">" nor the word step
// is reported and ends the check instead of being taken for a step expression.
constexpr SequenceStep kForSteps[] = {
    {kVal, Expect::kVariable, "%d: Missing the counter variable in vyxFor\n",
     "%d: The counter should be a variable in vyxFor\n"},
    {kTok, Expect::kEquals, "%d: Missing = after the counter variable in vyxFor\n",
     "%d: There should be a = following the counter variable\n"},
    {kSig, Expect::kExpression, "%d: Error: Missing from expression in the vyxFor\n",
     "%d: Syntax error with the from expression in vyxFor\n"},
    {kTok, Expect::kWord, "%d: Missing keyword to in vyxFor\n",
     "%d: Wrong keyword, should be a To following from expression in vyxFor\n", OnFail::kResync, "to"},
    {kSig, Expect::kExpression, "%d: Missing to expression in vyxFor\n",
     "%d: Syntax error with the to expression in vyxFor\n"},
    {kTok, Expect::kCloseOrWord, "%d: Missing > or Step in vyxFor\n", "%d: Inproper ending of vyxFor\n",
     OnFail::kResyncEnd, "step"},
    {kSig, Expect::kExpression, "%d: Missing step expression in vyxFor\n",
     "%d: Syntax error with step expression in vyxFor\n"},
    {kTok, Expect::kClose, "%d: Inproper ending of vyxFor\n", "%d: Inproper ending of vyxFor\n",
     OnFail::kResyncEnd},
};

// The first three rows resynchronise on failure, so a bad variable does not prevent the expression
// from being checked. At the end a "<" is taken as a forgotten ">" without a message and left for
// the caller.
constexpr SequenceStep kSetSteps[] = {
    {kVal, Expect::kVariable, "%d: Missing variable in vyxSet\n",
     "%d: Syntax error with the variable in vyxSet\n"},
    {kVal, Expect::kEquals, "%d: Missing keyword = in vyxSet\n", "%d: No = in vyxSet\n"},
    {kSig, Expect::kExpression, "%d: Missing expression after = in vyxSet\n",
     "%d: Syntax error with the expression after = in vyxSet\n"},
    {kTok, Expect::kClose, "%d: Missing > in vyxSet\n", "%d: No > in vyxSet\n", OnFail::kLessThanGiveBack},
};

// The URL value is not tested, so its fail message is empty. A wrong last token ends the check at
// once, without resynchronising or giving the token back.
constexpr SequenceStep kLocationSteps[] = {
    {kVal, Expect::kWord, "%d: Missing parameter after VyxLocation\n", "%d: Keyword error in VyxLocation\n",
     OnFail::kResync, "URL"},
    {kTok, Expect::kEquals, "%d: Missing = after keyword URL in VyxLocation\n",
     "%d: No = after keyword URL in VyxLocation\n"},
    {kVal, Expect::kAnything, "%d: Missing URL parameter afetr = in VyxLocation\n", ""},
    {kTok, Expect::kClose, "%d: Inproper end of VyxLocation, Missing >\n",
     "%d: Inproper end of VyxLocation >\n", OnFail::kEnd},
};

// Whatever comes first is taken as the parameter. The ">" is read with the value reader here,
// unlike in the other sequences.
constexpr SequenceStep kVarExistCheckSteps[] = {
    {kVal, Expect::kAnything, "%d: Missing parameter in vyxVarExistCheck\n", ""},
    {kVal, Expect::kClose, "%d: Missing > in vyxVarExistCheck\n", "%d: No > in vyxVarExistCheck\n",
     OnFail::kLessThanGiveBack},
};

// ---- expression heads

struct HeadMessages {
  // In the order in which check_expression_head meets the cases. The two "missing" messages go
  // with a result of 0. A wrong end goes with 1, and a bad expression either ends the check with 1
  // or lets it go on to the ">".
  std::string_view missing_expression, bad_expression, missing_close, wrong_end;
};

// Shared by the tags that consist of one expression and a ">". It reads exactly these two tokens
// when the tag is well formed, which leaves the scan at the start of the body.
int check_expression_head(CheckScan& s, const HeadMessages& m) {
  std::string token;
  if (checker_next_signed_value(s, token) == TOKEN_END) {
    checker_report(s, m.missing_expression);
    return 0;
  }
  if (!checker_is_expression(token, s.checker.profile)) {
    checker_report(s, m.bad_expression);
    // A result of 0 lets the code go on and look for the ">", so a bad expression and a wrong end
    // can both be reported for one tag.
    if (checker_resync(s, token)) return 1;
  }
  if (checker_next_token(s, token) == TOKEN_END) {
    checker_report(s, m.missing_close);
    return 0;
  }
  if (token == ">") return 1;
  checker_report(s, m.wrong_end);
  // Called for its effect on the scan. The head is finished either way, so the result is not used.
  checker_resync(s, token);
  return 1;
}

// ---- bodies

// Reads the next token of a body unless one is pending from the step before; false at the end of the text.
bool next_body_token(CheckScan& s, CheckRead how, std::string& token, bool& pending) {
  // The body loops read a token after "<" to see which tag it is. If it is none they handle, it is
  // swapped into `token` and marked pending, so the next round examines it instead of dropping it.
  // Given `< <vyxCase`, the second "<" would otherwise be lost and the case tag missed.
  if (pending) {
    pending = false;
    return true;
  }
  return checker_read(s, how, token) != TOKEN_END;
}

// Returns 0 in all cases so that callers can report and leave in one statement. The tag is passed
// twice because the print message names it in both "%s and /%s"; the other messages have no "%s".
// Without `with_line` the message goes out through checker_message and the tag is not used.
int unbalanced(CheckScan& s, std::string_view message, bool with_line, std::string_view tag = {}) {
  if (with_line) {
    checker_report(s, message, {tag, tag});
  } else {
    checker_message(s, message);
  }
  return 0;
}

// The two names count as one kind of block: a closing vyxmail also closes a vyxprint, and both
// change the same nesting count in print_body.
bool is_print_name(std::string_view name) {
  return equals_nocase(name, "vyxprint") || equals_nocase(name, "vyxmail");
}

}  // namespace

int check_vyxif(CheckScan& s) {
  return check_expression_head(s, {"%d: Missing conditional expression in vyxIf\n",
                                   "%d: Syntax error with the conditional expression in vyxIf\n",
                                   "%d: Missing > in vyxIf\n", "%d: Inproper end of vyxIf\n"});
}

int check_vyxwhile(CheckScan& s) {
  return check_expression_head(
      s, {"Error: Missing while expression in vyxWhile\n", "Error: Should be an expression after vyxWhile\n",
          "Error: Missing > in vyxWhile\n", "Error: Inproper ending of vyxWhile\n"});
}

int check_vyxselectcase(CheckScan& s) {
  return check_expression_head(s, {"%d: Missing the select expression in vyxSelect\n",
                                   "%d: Syntax error with select expression in vyxSelect\n",
                                   "%d: Missing > in vyxSelect\n", "%d: NO > in vyxSelect\n"});
}

int check_vyxcase(CheckScan& s) {
  return check_expression_head(s, {"%d: Missing the  case expression in vyxCase\n",
                                   "%d: Syntax error with case expression in vyxCase\n",
                                   "%d: Missing > in vyxCase\n", "%d: No > in vyxCase\n"});
}

int check_vyxfor(CheckScan& s) {
  return check_sequence(s, kForSteps);
}

int check_vyxset(CheckScan& s) {
  return check_sequence(s, kSetSteps);
}

int check_vyxlocation(CheckScan& s) {
  return check_sequence(s, kLocationSteps);
}

int check_vyxvarexistcheck(CheckScan& s) {
  return check_sequence(s, kVarExistCheckSteps);
}

// Silent throughout. `template`, "=", a value and ">" are four reads, of which the first alone is
// compared, so the result is 1 as soon as three more tokens follow the word template.
int check_vyxinclude(CheckScan& s) {
  std::string token;
  if (checker_next_token(s, token) == TOKEN_END || !equals_nocase(token, "template")) return 0;
  if (checker_next_token(s, token) == TOKEN_END) return 0;  // the "=", not looked at
  if (checker_next_value(s, token) == TOKEN_END) return 0;
  return checker_next_token(s, token) != TOKEN_END ? 1 : 0;  // the ">", not looked at
}

// Entered behind the opening tag, so `n` counts just the vyxif tags nested inside. With one nested
// block it goes 0, 1, 0, and the outer closing tag brings it to -1, which ends the body with 1.
// Unlike the other bodies it keeps no pending token: a token after "<" that it does not know is
// dropped.
int check_vyxif_body(CheckScan& s) {
  constexpr std::string_view kUnbalanced = "Error: vyxIf and /vyxIf are unbalanced\n";
  int32_t n = 0;
  std::string token, t;
  for (;;) {
    if (checker_next_token(s, token) == TOKEN_END) return unbalanced(s, kUnbalanced, false);
    if (token != "<") continue;
    if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, false);
    if (t == "/") {
      if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, false);
      if (!equals_nocase(t, "vyxif")) continue;
      // One token is taken as the end of the closing tag without comparing it with ">".
      if (checker_next_token(s, token) == TOKEN_END) return unbalanced(s, kUnbalanced, false);
      if (--n < 0) return 1;
    } else if (equals_nocase(t, "vyxif")) {
      // The head's result is not needed: if the text ended in it, the next read of the loop finds
      // that out. The own name is tested before checker_is_vyx_tag, since a nested vyxif sent to
      // check_vyx_tag would not be counted.
      check_vyxif(s);
      ++n;
    } else if (equals_nocase(t, "vyxelse") || equals_nocase(t, "vyxelseif")) {
      // Reads one token, which for vyxelse is its ">". The condition of a vyxelseif is not tested;
      // what is left of it goes by as ordinary tokens in the loop.
      if (checker_next_token(s, token) == TOKEN_END) checker_report(s, "Error: Abnormal ending of %s\n", {t});
    } else if (checker_is_vyx_tag(t)) {
      check_vyx_tag(s, t);
    }
  }
}

// The rest of a closing tag after its name. A wrong token is reported and given back, so a "<" in
// its place still opens the next tag for the body loop. The result stays 1 then, and the block
// counts as closed; 0 means that the text ended.
int close_block_tag(CheckScan& s, std::string_view missing, std::string_view improper, CheckRead how) {
  std::string token;
  if (checker_read(s, how, token) == TOKEN_END) {
    checker_report(s, missing);
    return 0;
  }
  if (token != ">") {
    checker_report(s, improper);
    checker_unread(s);
  }
  return 1;
}

namespace {

int close_vyxwhile_tag(CheckScan& s) {
  return close_block_tag(s, "Error: /vyxWhile not ending with >\n", "Error: /vyxWhile not ending with >\n");
}

// The rest of a closing vyxfor tag after its name: ">", or one token and ">". 0 when the text ends.
int close_vyxfor_tag(CheckScan& s) {
  std::string token;
  // Two rounds allow for the counter's name: `>` and `i >` both pass. With `i j` the message is
  // given, and j alone is given back, the i being used up.
  for (int i = 0; i < 2; ++i) {
    if (checker_next_token(s, token) == TOKEN_END) {
      checker_report(s, "%d: Missing > in /vyxFor\n");
      return 0;
    }
    if (token == ">") return 1;
  }
  checker_report(s, "%d: Inproper end of /vyxFor\n");
  checker_unread(s);
  return 1;
}

// The loops' bodies differ in their name, the rest of their closing tag and their unbalanced message.
struct LoopBody {
  std::string_view name;
  // Checks a nested opening tag of the same loop. Its result is ignored, as the end of the text
  // shows up again at the next read.
  int (*head)(CheckScan& s);
  int (*close)(CheckScan& s);  // after the closing name: 0 when the text ended there
  std::string_view unbalanced;
  bool unbalanced_with_line;
};

// Like the other bodies, it starts behind the opening tag and ends with 1 when the nesting count
// falls below 0. Other closing tags are passed over, so a stray one is not reported here.
int check_loop_body(CheckScan& s, const LoopBody& loop) {
  int32_t n = 0;
  bool pending = false;
  std::string token, t;
  for (;;) {
    if (!next_body_token(s, CheckRead::kToken, token, pending))
      return unbalanced(s, loop.unbalanced, loop.unbalanced_with_line);
    if (token != "<") continue;
    if (checker_next_token(s, t) == TOKEN_END)
      return unbalanced(s, loop.unbalanced, loop.unbalanced_with_line);
    if (t == "/") {
      if (checker_next_token(s, t) == TOKEN_END)
        return unbalanced(s, loop.unbalanced, loop.unbalanced_with_line);
      if (!equals_nocase(t, loop.name)) {
        token.swap(t);
        pending = true;
        continue;
      }
      // Comes before the count, so a text that ends inside the closing tag gives 0 even when that
      // tag would have ended the outermost loop.
      if (!loop.close(s)) return 0;
      if (--n < 0) return 1;
    } else if (equals_nocase(t, loop.name)) {
      loop.head(s);
      ++n;
    } else if (checker_is_vyx_tag(t)) {
      // A 0 from a nested tag ends this body with 0 straight away and without the unbalanced
      // message, whereas the vyxif body ignores that result and reads on.
      if (!check_vyx_tag(s, t)) return 0;
    } else {
      token.swap(t);
      pending = true;
    }
  }
}

}  // namespace

int check_vyxwhile_body(CheckScan& s) {
  return check_loop_body(s, {"vyxwhile", check_vyxwhile, close_vyxwhile_tag,
                             "Error: vyxWhile and /vyxWhile are unbalanced\n", false});
}

int check_vyxfor_body(CheckScan& s) {
  return check_loop_body(
      s, {"vyxfor", check_vyxfor, close_vyxfor_tag, "%d: vyxFor and /vyxFor are unbalanced\n", true});
}

// Works like check_loop_body but also knows the case tags, which are checked where they stand and
// not counted. A head or closing tag that returns 0 ends the body without the unbalanced message,
// because its own message has been given already.
int check_vyxselectcase_body(CheckScan& s) {
  constexpr std::string_view kUnbalanced = "%d: vyxSelect and /vyxSelect are unbalanced\n";
  int32_t n = 0;
  bool pending = false;
  std::string token, t;
  for (;;) {
    if (!next_body_token(s, CheckRead::kToken, token, pending)) return unbalanced(s, kUnbalanced, true);
    if (token != "<") continue;
    if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true);
    if (equals_nocase(t, "vyxcase")) {
      if (!check_vyxcase(s)) return 0;
    } else if (equals_nocase(t, "vyxcaseelse")) {
      if (!close_block_tag(s, "%d: Missing > in vyxCaseElse\n", "%d: Inproper end of vyxCaseElse\n"))
        return 0;
    } else if (equals_nocase(t, "vyxselectcase")) {
      if (!check_vyxselectcase(s)) return 0;
      ++n;
    } else if (t == "/") {
      if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true);
      // The closing tag of something else: its name is made pending and then skipped as plain
      // text, unless the token was itself a "<", which is then taken as the start of a tag.
      if (!equals_nocase(t, "vyxselectcase")) {
        token.swap(t);
        pending = true;
        continue;
      }
      if (!close_block_tag(s, "%d: Missing > in /vyxSelectCase\n", "%d: In proper end of /vyxSelectCase\n"))
        return 0;
      if (--n < 0) return 1;
    } else if (checker_is_vyx_tag(t)) {
      if (!check_vyx_tag(s, t)) return 0;
    } else {
      token.swap(t);
      pending = true;
    }
  }
}

int check_vyxprint_params(CheckScan& s, std::string_view tag) {
  return check_attributes(s, kPrintParamRules, tag);
}

namespace {

// The print body; with test_texts, every token passed over (the text between the tags, the row and group
// templates) is tested as an expression, and one that fails has its source line printed without a message.
int print_body(CheckScan& s, std::string_view tag, bool test_texts) {
  constexpr std::string_view kUnbalanced = "%d: Unbalanced %s and /%s\n";
  int32_t n = 0;
  bool pending = false;
  std::string token, t;
  for (;;) {
    if (!next_body_token(s, CheckRead::kValue, token, pending)) return unbalanced(s, kUnbalanced, true, tag);
    if (token != "<") {
      // Pending tokens come through here too, so the name of a tag that is not one of the
      // checker's own is also tested when `test_texts` is set.
      if (test_texts && !lint_is_hash_expression(token)) checker_print_line(s);
      continue;
    }
    if (checker_next_value(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true, tag);
    if (t == "/") {
      if (checker_next_value(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true, tag);
      if (!is_print_name(t)) {
        token.swap(t);
        pending = true;
        continue;
      }
      // Counted before the ">" is read, so that the branch below knows whether this tag closed the
      // outermost block. If it did, n is -1 and a missing ">" is the one message; if outer blocks
      // are still open, the unbalanced message follows.
      --n;
      if (checker_next_value(s, t) == TOKEN_END) {
        checker_report(s, "%d: Missing > in /%s\n", {tag});
        if (n >= 0) unbalanced(s, kUnbalanced, true, tag);
        return 0;
      }
      if (t != ">") {
        checker_report(s, "%d: Inproper end of /%s\n", {tag});
        checker_unread(s);
      }
      if (n < 0) return 1;
    } else if (is_print_name(t)) {
      ++n;
      // A 0 means that the text ended inside the nested tag's attributes, or that one of its rules
      // ended them with 0, and stops the body. The name is passed as written, so messages say
      // vyxprint or vyxmail as the page does.
      if (!check_vyxprint_params(s, t)) return 0;
    } else if (checker_is_vyx_tag(t)) {
      check_vyx_tag(s, t);
    } else {
      token.swap(t);
      pending = true;
    }
  }
}

}  // namespace

int check_vyxprint_body(CheckScan& s, std::string_view tag) {
  return print_body(s, tag, false);
}

// The extra test prints source lines but does not change the result, which is the same as that of
// check_vyxprint_body for the same text.
int lint_check_vyxprint_body(CheckScan& s, std::string_view tag) {
  return print_body(s, tag, true);
}

int check_vyxdbtransaction_head(CheckScan& s) {
  std::string token;
  if (checker_next_token(s, token) == TOKEN_END) {
    checker_report(s, "Error:Missing > in vyxTransaction\n");
    return 0;
  }
  if (token != ">") {
    checker_report(s, "Error:In proper end of vyxTransaction\n");
    // Moves the scan on after the wrong token. The result is dropped because the head ends with 1
    // in any case.
    checker_resync(s, token);
  }
  return 1;
}

// Same scheme as the other bodies: nested openings add one, closings take one off, and the first
// closing below 0 ends the body with 1.
int check_vyxdbtransaction_body(CheckScan& s) {
  constexpr std::string_view kUnbalanced = "Error: Unbalanced vyxTransaction and /vyxTransaction\n";
  int32_t n = 0;
  bool pending = false;
  std::string token, t;
  for (;;) {
    if (!next_body_token(s, CheckRead::kToken, token, pending)) return unbalanced(s, kUnbalanced, true);
    if (token != "<") continue;
    if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true);
    if (t == "/") {
      if (checker_next_token(s, t) == TOKEN_END) return unbalanced(s, kUnbalanced, true);
      if (!equals_nocase(t, "vyxdbtransaction")) {
        token.swap(t);
        pending = true;
        continue;
      }
      --n;
      if (!close_block_tag(s, "Error: Missing > in /vyxTransaction\n",
                           "Error: Inproper ending of /vyxTransaction\n"))
        return 0;
      if (n < 0) return 1;
    } else if (equals_nocase(t, "vyxdbtransaction")) {
      ++n;
      // A text that ends in a nested opening tag gets two messages, the missing ">" and the
      // unbalanced one, since the outer block is open as well.
      if (checker_next_token(s, t) == TOKEN_END) {
        checker_report(s, "Error: Missing > in vyxTransaction\n");
        return unbalanced(s, kUnbalanced, true);
      }
      if (t != ">") {
        checker_report(s, "Error: Inproper end of vyxTransaction\n");
        // A nested opening is not resynchronised as in check_vyxdbtransaction_head. The wrong
        // token is kept for the next round instead, so a "<" in place of the ">" is still seen as
        // the start of a tag.
        token.swap(t);
        pending = true;
      }
    } else if (checker_is_vyx_tag(t)) {
      if (!check_vyx_tag(s, t)) return 0;
    } else {
      token.swap(t);
      pending = true;
    }
  }
}

}  // namespace vyx
