// The attribute check that most tag checkers share: one engine reads a tag's attributes up to its ">" and is
// driven by a table of each tag's keywords, readers, value tests, messages and rules for other tokens.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "checker/checker.h"

namespace vyx {

// How a token is read: through the checker's readers (position recorded), or directly (not recorded).
enum class CheckRead : uint8_t { kToken, kValue, kSignedValue, kRawToken, kRawValue };

// Reads one token the way `how` says.
int checker_read(CheckScan& s, CheckRead how, std::string& out);

enum class ValueTest : uint8_t {
  kFlag,        // the keyword stands alone
  kNone,        // a value follows and is not looked at
  kExpression,  // checker_is_expression
  kVariable,    // checker_is_variable
  kExpressionOrIdentifier,
};

// One keyword. An empty message means the case is silent: a missing or wrong "=" then ends the check with 0
// (no resynchronising), a missing value goes on to the end of the text.
struct KeywordRule {
  std::string_view name;  // compared ignoring case
  ValueTest test = ValueTest::kNone;
  CheckRead value_read = CheckRead::kValue;
  std::string_view end_after_keyword = {};
  std::string_view not_equals = {};
  std::string_view end_after_equals = {};
  std::string_view bad_value = {};
  int kept = -1;  // the slot that keeps the value for the closing rule
};

using KeptValues = std::array<std::string, 3>;

// What a "<" that is no keyword does.
enum class LessThanRule : uint8_t {
  kOther,            // as any other token
  kEnds,             // given back; the check ends with 1
  kEndsWithMessage,  // given back; less_than_message without a source line; the check ends with 1
};

struct AttributeRules {
  CheckRead keyword_read = CheckRead::kToken;
  CheckRead equals_read = CheckRead::kToken;
  std::string_view end_message = {};  // the text ends where a keyword is expected; empty: 0 without a message
  std::span<const KeywordRule> keywords = {};
  LessThanRule less_than = LessThanRule::kOther;
  std::string_view less_than_message = {};
  std::string_view other_message = {};  // "%s": the token, then the tag name; empty: passed over
  bool other_then_token = false;  // after an other token, the next keyword is read with checker_next_token
  int (*at_close)(CheckScan& s, const KeptValues& kept) = nullptr;  // the result at ">", else 1
};

// Reads attributes up to the tag's ">". `tag` is the tag name as written (the "%s" of the messages).
int check_attributes(CheckScan& s, const AttributeRules& rules, std::string_view tag);

// The tables of the tags checked by the engine alone.
extern const AttributeRules kDbQueryRules;
extern const AttributeRules kPrintParamRules;
extern const AttributeRules kPrintTableRules;
extern const AttributeRules kDbInsertUpdateRules;
extern const AttributeRules kDbQueryMoreRules;
extern const AttributeRules kRunRules;
extern const AttributeRules kFileOpenRules;
extern const AttributeRules kFileGetRules;
extern const AttributeRules kFilePutRules;
extern const AttributeRules kFileCloseRules;
extern const AttributeRules kFileDeleteRules;
extern const AttributeRules kFileCopyRules;  // also vyxFileRename
extern const AttributeRules kProfileRules;
extern const AttributeRules kSocketOpenRules;
extern const AttributeRules kSocketCloseRules;
extern const AttributeRules kSocketSendRules;
extern const AttributeRules kSocketRcvRules;
extern const AttributeRules kCookieRules;
extern const AttributeRules kEvalRules;  // also vyxcheck
// The command-line checker's own: the column tags of a print table's body, and vyxcookie without messages.
extern const AttributeRules kPrintTableColRules;
extern const AttributeRules kLintCookieRules;

}  // namespace vyx
