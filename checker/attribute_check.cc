// The attribute engine and the tables of the tags it checks.
#include "checker/attribute_check.h"

#include "runtime/strings.h"

namespace vyx {

// Hands the read to one of five readers and returns that reader's code unchanged; callers in this
// document compare it with TOKEN_END and nothing else. The first three go through the checker,
// while the raw pair work straight on the lexer and the text of the scan. The token text comes
// back in `out`, which callers reuse from one read to the next.
int checker_read(CheckScan& s, CheckRead how, std::string& out) {
  switch (how) {
    case CheckRead::kToken:
      return checker_next_token(s, out);
    case CheckRead::kValue:
      return checker_next_value(s, out);
    case CheckRead::kSignedValue:
      return checker_next_signed_value(s, out);
    case CheckRead::kRawToken:
      return read_token(s.lexer, s.text, out);
    case CheckRead::kRawValue:
      return read_value_token(s.lexer, s.text, true, out);
  }
  // Reached when `how` holds a value outside the enumerators. Answering as if the text had ended
  // makes the callers stop, so their loops cannot spin on a reader that does not exist.
  return TOKEN_END;
}

namespace {

// Applies a keyword's value test to a token already read; nothing is read or reported here, so
// check_keyword_value decides on the message and the resynchronising. What counts as an expression
// depends on the profile of the checker that owns the scan, so the same value can be judged
// differently under another profile.
bool passes(const CheckScan& s, ValueTest test, std::string_view value) {
  switch (test) {
    case ValueTest::kExpression:
      return checker_is_expression(value, s.checker.profile);
    case ValueTest::kVariable:
      return checker_is_variable(value);
    // The identifier test is the fallback: a bare word that is an identifier passes here even
    // where the profile does not take it as an expression. The align keyword of the column table
    // relies on this.
    case ValueTest::kExpressionOrIdentifier:
      return checker_is_expression(value, s.checker.profile) || is_identifier(value);
    // Takes in kNone, whose values are accepted unseen. kFlag would land here too, but
    // check_attributes does not ask for a value after a flag.
    default:
      return true;
  }
}

// Linear search in which the first matching row wins, so a second row of the same name in a table
// would have no effect. The pointer refers to the rule table itself, not to a copy, and stays
// valid as long as that table does. A null result means the token has to be judged as ">" or as an
// other token.
const KeywordRule* find_keyword(const AttributeRules& rules, std::string_view token) {
  for (const KeywordRule& k : rules.keywords) {
    if (equals_nocase(token, k.name)) return &k;
  }
  return nullptr;
}

// What a helper tells the loop in check_attributes to do next. The two ends become its return
// value: 0 when the text ran out or a silent rule was broken, 1 when the check stops but the
// caller can go on from the current position. An end with 1 does not mean that no message was
// given.
enum class Step { kNext, kEndWith0, kEndWith1 };

// "=" and the value of a keyword that takes one.
Step check_keyword_value(CheckScan& s, const AttributeRules& rules, const KeywordRule& k,
                         std::string_view tag, KeptValues& kept) {
  // One string serves for the "=" and then for the value, so after the second read the "=" is gone
  // and `token` holds the value for the test and the kept slot.
  std::string token;
  // A text that stops right after the keyword ends the check with 0 whether or not there is a
  // message. For vyxRun, a text ending in `exe` gives "Missing = after Exe" and 0; for vyxFileGet,
  // one ending in `file` gives 0 silently.
  if (checker_read(s, rules.equals_read, token) == TOKEN_END) {
    if (!k.end_after_keyword.empty()) checker_report(s, k.end_after_keyword, {tag});
    return Step::kEndWith0;
  }
  // A rule without a message leaves with 0 before any resynchronising. With a message,
  // checker_resync decides: nonzero ends the check with 1, zero lets the code go on to read the
  // value as if the "=" had been there.
  if (token != "=") {
    if (k.not_equals.empty()) return Step::kEndWith0;
    checker_report(s, k.not_equals, {tag});
    if (checker_resync(s, token)) return Step::kEndWith1;
  }
  // The reader comes from the keyword's own row, not from the table's equals_read, because one tag
  // can mix plain and signed values, as vyxQuery does with name and maxrows.
  if (checker_read(s, k.value_read, token) == TOKEN_END) {
    // Returning here keeps the end of the text from being reported twice. In the silent case kNext
    // sends the loop round again, where the next read finds the end, gives the table's end_message
    // if it has one, and returns 0.
    if (!k.end_after_equals.empty()) {
      checker_report(s, k.end_after_equals, {tag});
      return Step::kEndWith0;
    }
    return Step::kNext;  // the end of the text is met again where a keyword is expected
  }
  // A failed value does not have to end the tag. When checker_resync returns 0 the code falls
  // through to the kept slot below, so the closing rule sees that the keyword was given, even
  // though its value was reported.
  if (!passes(s, k.test, token)) {
    checker_report(s, k.bad_value, {tag});
    if (checker_resync(s, token)) return Step::kEndWith1;
  }
  // The default of -1 means that the value is dropped. Other slots must be 0 to 2, since
  // KeptValues has three entries and this indexing is not range checked. If a keyword is repeated
  // in the tag, the later value replaces the earlier one.
  if (k.kept >= 0) kept[static_cast<std::size_t>(k.kept)] = token;
  return Step::kNext;
}

// A token that is no keyword and not ">".
Step check_other_token(CheckScan& s, const AttributeRules& rules, const std::string& token,
                       std::string_view tag) {
  // Under both ending rules the "<" is taken as the start of the next tag, so the current one is
  // over although its ">" did not come. They differ in the message: vyxQuery reports an improper
  // end, vyxRun stays silent. Under kOther the "<" drops through to the other-token message.
  if (token == "<" && rules.less_than != LessThanRule::kOther) {
    // Gives back the token just read, so the caller meets the "<" again and can recognise the tag
    // that follows; this has to happen before anything else is read. kEvalRules, whose reads
    // record no position, leaves less_than at kOther and does not get here.
    checker_unread(s);
    if (rules.less_than == LessThanRule::kEndsWithMessage) checker_message(s, rules.less_than_message);
    return Step::kEndWith1;
  }
  // An unknown token does not end the check; the loop goes on with the next one. The token comes
  // before the tag name in the arguments, so a message with a single "%s", such as that of
  // vyxPrintTable, shows the token.
  if (!rules.other_message.empty()) checker_report(s, rules.other_message, {token, tag});
  return Step::kNext;
}

}  // namespace

// Starts behind the tag name and loops: one token is read, looked up as a keyword, then compared
// with ">", then treated as an other token. For vyxQuery, `maxrows = 10 debug >` takes "=" and
// "10" inside check_keyword_value, passes over the flag, and returns 1 at ">". Keywords may come
// in any order, and neither a missing nor a repeated one is noticed here; a tag that requires some
// of them needs an at_close function.
int check_attributes(CheckScan& s, const AttributeRules& rules, std::string_view tag) {
  KeptValues kept;
  std::string token;
  CheckRead keyword_read = rules.keyword_read;
  for (;;) {
    const int code = checker_read(s, keyword_read, token);
    // Restores the table's reader right after each read, so that a switch made by other_then_token
    // holds for a single keyword read.
    keyword_read = rules.keyword_read;
    if (code == TOKEN_END) {
      // The text ended inside the tag. The result is 0 with or without the message, so tables that
      // leave it empty differ in output but not in result.
      if (!rules.end_message.empty()) checker_report(s, rules.end_message, {tag});
      return 0;
    }
    Step step = Step::kNext;
    // The lookup comes before the tests for ">" and "<", so a table row would take precedence over
    // both. A flag consumes nothing more: in vyxQuery, `debug = 1` leaves "=" and "1" to be read
    // as keywords, and both are reported as illegal symbols.
    if (const KeywordRule* k = find_keyword(rules, token)) {
      if (k->test != ValueTest::kFlag) step = check_keyword_value(s, rules, *k, tag, kept);
    } else if (token == ">") {
      // The closing rule sees the kept values once the whole tag is read, which is why it can
      // judge keywords given in any order. Slots whose keyword did not appear are still empty
      // strings.
      return rules.at_close ? rules.at_close(s, kept) : 1;
    } else {
      step = check_other_token(s, rules, token, tag);
      // Runs after check_other_token and takes effect on the next pass. kDbInsertUpdateRules sets
      // the flag: its keywords are read with the value reader, except the one right after an
      // unknown token.
      if (rules.other_then_token) keyword_read = CheckRead::kToken;
    }
    if (step == Step::kEndWith0) return 0;
    if (step == Step::kEndWith1) return 1;
  }
}

namespace {

// Short names that keep the table rows readable. The rows are filled by position, in the order of
// KeywordRule: name, test, value reader, the messages for text ending after the keyword, for a
// token that is not "=", for text ending after "=", and for a failed test, then the kept slot.
// Swapping two messages still compiles but reports the wrong case.
constexpr auto kValue = CheckRead::kValue;
constexpr auto kSigned = CheckRead::kSignedValue;
constexpr auto kExpr = ValueTest::kExpression;
constexpr auto kVar = ValueTest::kVariable;
constexpr auto kAny = ValueTest::kNone;
constexpr auto kFlag = ValueTest::kFlag;

// ---- database and output tags

constexpr KeywordRule kDbQueryKeywords[] = {
    {"name", kExpr, kValue, "%d: Missing = after Name in vyxQuery\n", "%d: No = after Name in vyxQuery\n",
     "%d: Missing Name parameter after = in vyxQuery\n",
     "%d: Syntax error with the Name parameter in vyxQuery\n"},
    {"datasource", kExpr, kValue, "%d: Missing = after DataSource in vyxQuery\n",
     "%d: No = after DataSource in vyxQuery\n", "%d: Missing DataSource parameter after = in vyxQuery\n",
     "%d: Syntax error with the DataSource parameter in vyxQuery\n"},
    {"sql", kAny, kValue, "%d: Missing = after Sql in vyxQuery\n", "%d: No = after Sql in vyxQuery\n",
     "%d: Missing Sql parameter after = in vyxQuery\n", ""},
    {"maxrows", kExpr, kSigned, "%d: Missing = after MaxRows in vyxQuery\n",
     "%d: No = after MaxRows in vyxQuery\n", "%d: Missing MaxRows parameter after = in vyxQuery\n",
     "%d: Syntax error with the MaxRows parameter in vyxQuery\n"},
    {"debug", kFlag},
};

// Serves both vyxPrint and vyxMail, which is why the messages take the tag name through "%s". The
// table does not tell the two apart, so the mail keywords such as to and subject are accepted in
// either tag.
constexpr KeywordRule kPrintParamKeywords[] = {
    {"query", kExpr, kValue, "%d: No = after keyword Query in %s\n", "%d: No = after keyword Query in %s\n",
     "%d: No parameter after = in %s\n", "%d: Syntax error with the Query expression in %s\n"},
    {"maxrows", kExpr, kSigned, "%d: No = after keyword MaxRows in %s\n",
     "%d: No = after keyword MaxRows in %s\n", "%d: No MaxRows parameter after = in %s\n",
     "%d: Syntax error with the MaxRows expression in %s\n"},
    {"group", kExpr, kValue, "%d: No = after keyword Group in %s\n",
     "%d: Inproper symbol after keyword Group in %s\n", "%d: No Group parameter after = in %s\n",
     "%d: Syntax error with the Group expression in %s\n"},
    {"to", kExpr, kValue, "%d: No = after keyword To in %s\n", "%d No = after keyword To in %s\n",
     "%d: No To parameter after = in %s\n", "%d: Syntax error with the To expression in %s\n"},
    {"from", kExpr, kValue, "%d: No = after keyword From in %s\n", "%d: No = after keyword From in %s\n",
     "%d: No From parameter after = in %s\n", "%d: Syntax error with the From expression in %s\n"},
    {"subject", kExpr, kValue, "%d: No = after keyword Subject in %s\n",
     "%d: No = after keyword Subject in %s\n", "%d: No Subject parameter after = in %s\n",
     "%d: Syntax error with the Subject expression in %s\n"},
    {"cc", kExpr, kValue, "%d: No = after keyword CC in %s\n", "%d: No = after keyword CC in %s\n",
     "%d: No CC parameter after = in %s\n", "%d: Syntax error with the CC expression in %s\n"},
    {"type", kExpr, kValue, "%d: No = after keyword Type in %s\n", "%d: No = after keyword Type in %s\n",
     "%d: No Type parameter after = in %s\n", "%d: Syntax error with the Type expression in %s\n"},
};

// The three numeric settings use the signed reader and query the plain one. The last three rows
// are flags: they need no messages because nothing is read after them.
constexpr KeywordRule kPrintTableKeywords[] = {
    {"query", kExpr, kValue, "%d: Missing = after keyword Query in VyxPrintTable\n",
     "%d: Inproper symbol after keyword Query in VyxPrintTable\n",
     "%d: Missing Query expression in VyxPrintTable\n",
     "%d: Syntax error with Query expression in VyxPrintTable\n"},
    {"maxrows", kExpr, kSigned, "%d: Missing = after keyword MaxRows in VyxPrintTable\n",
     "%d: Inproper symbol after keyword MaxRows in VyxPrintTable\n",
     "%d: Missing MaxRows expression in VyxPrintTable\n",
     "%d: Syntax error with MaxRows expression in VyxPrintTable\n"},
    {"colspacing", kExpr, kSigned, "%d: Missing = after keyword ColSpacing in VyxPrintTable\n",
     "%d: Inproper symbol after keyword ColSpacing in VyxPrintTable\n",
     "%d: Missing ColSpacing expression in VyxPrintTable\n",
     "%d: Syntax error with ColSpacing expression in VyxPrintTable\n"},
    {"headerlines", kExpr, kSigned, "%d: Missing = after keyword HeaderLines in VyxPrintTable\n",
     "%d: Inproper symbol after keyword HeaderLines in VyxPrintTable\n",
     "%d: Missing HeaderLInes expression in VyxPrintTable\n",
     "%d: Syntax error with HeaderLines expression in VyxPrintTable\n"},
    {"htmltable", kFlag},
    {"border", kFlag},
    {"colheaders", kFlag},
};

// One table for more than one tag, with the tag's name supplied through "%s". All four values must
// be expressions. No row has a kept slot, so leaving out one of these keywords is not noticed by
// the engine.
constexpr KeywordRule kDbInsertUpdateKeywords[] = {
    {"datasource", kExpr, kValue, "%d: Missing = after keyword DataSource in %s\n",
     "%d: No = after keyword DataSource in %s\n", "%d: Missing DataSource expression after = in s\n",
     "%d: Syntax error with DataSource expression in %s\n"},
    {"tablename", kExpr, kValue, "%d: Missing = after keyword TableName in %s\n",
     "%d: No = after keyword TableName in %s\n", "%d: Missing TableName expression after = in s\n",
     "%d: Syntax error with TableName expression in %s\n"},
    {"tableowner", kExpr, kValue, "%d: Missing = after keyword TableOwner in %s\n",
     "%d: No = after keyword TableOwner in %s\n", "%d: Missing TableOwner expression after = in s\n",
     "%d: Syntax error with TableOwner expression in %s\n"},
    {"tablequalifier", kExpr, kValue, "%d: Missing = after keyword TableQualifier in %s\n",
     "%d: No = after keyword TableQualifier in %s\n", "%d: Missing TableQualifier expression after = in s\n",
     "%d: Syntax error with TableQualifier expression in %s\n"},
};

// A row with just a name gets the defaults: "=" is demanded, a value is read but not looked at,
// and nothing is reported. `sql` followed by something other than "=" therefore ends the check
// with 0 and no message.
constexpr KeywordRule kDbQueryMoreKeywords[] = {{"sql"}};

// ---- program and file tags

constexpr KeywordRule kRunKeywords[] = {
    {"exe", kExpr, kValue, "%d: Missing = after Exe in vyxRun\n",
     "%d: Without keyword = after Exe in vyxRun\n", "%d: Missing exe parameter after = in vyxRun\n",
     "%d: Syntax error with the exe parameter in vyxRun\n"},
    {"type", kExpr, kValue, "%d: Missing = after Type in vyxRun\n",
     "%d: Without keyword = after Type in vyxRun\n", "%d: Missing type parameter after = in vyxRun\n",
     "%d: Syntax error with the type parameter in vyxRun\n"},
    {"inpara", kExpr, kValue, "%d: Missing = after inPara in vyxRun\n",
     "%d: Without keyword = after inPara in vyxRun\n", "%d: Missing inPara parameter after = in vyxRun\n",
     "%d: Syntax error with the inPara parameter in vyxRun\n"},
    {"outfile", kExpr, kValue, "%d: Missing = after outFile in vyxRun\n",
     "%d: Without keyword = after outFile in vyxRun\n", "%d: Missing outFile parameter after = in vyxRun\n",
     "%d: Syntax error with the outFile parameter in vyxRun\n"},
    {"timeout", kExpr, kSigned, "%d: Missing = after timeOut in vyxRun\n",
     "%d: Without keyword = after timeOut in vyxRun\n", "%d: Missing timeOut parameter after = in vyxRun\n",
     "%d: Syntax error with the timeOut parameter in vyxRun\n"},
};

// The name is the one value tested and reported on. The other four rows rely on the defaults, so
// `mode` without "=" makes the check return 0 silently, while `mode = x` passes whatever x is.
constexpr KeywordRule kFileOpenKeywords[] = {
    {"name", kExpr, kValue, "%d: Missing = after Name in vyxFileOpen\n",
     "%d: Without = after keyword Name in vyxFileOpen\n",
     "%d: Missing Name parameter after = in vyxFileOpen\n",
     "%d: Syntax error with the Name parameter in vyxFileOpen\n"},
    {"mode"},
    {"lock"},
    {"as"},
    {"ret"},
};

// This table and the four after it list the keywords that must be followed by "=" and a value,
// without testing the value. With `file x >` the x is not "=", so the result is 0; with `file = x
// >` it is 1. A keyword missing from these tables is passed over as an other token.
constexpr KeywordRule kFileGetKeywords[] = {{"file"}, {"result"}};
constexpr KeywordRule kFilePutKeywords[] = {{"file"}, {"value"}};
constexpr KeywordRule kFileCloseKeywords[] = {{"file"}};
constexpr KeywordRule kFileDeleteKeywords[] = {{"name"}, {"ret"}};
constexpr KeywordRule kFileCopyKeywords[] = {{"from"}, {"to"}, {"ret"}};
// The slot numbers are a contract with profile_at_close, which reads 0, 1 and 2 as section, key
// and file; renumbering one side means changing the other. Designated initializers let a row set a
// slot without spelling out the empty messages, but they must follow the member order of
// KeywordRule.
constexpr KeywordRule kProfileKeywords[] = {
    {.name = "section", .kept = 0},
    {.name = "key", .kept = 1},
    {.name = "result"},
    {.name = "value"},
    {.name = "file", .kept = 2},
    {.name = "size", .value_read = kSigned},
};

// Gives 1 when section, key and file all came with a value and 0 otherwise, without a message. The
// result, value and size keywords have no slot, so their absence does not matter. The three tests
// together form the condition of the "?:".
int profile_at_close(CheckScan&, const KeptValues& kept) {
  return !kept[0].empty() && !kept[1].empty() && !kept[2].empty() ? 1 : 0;
}

// ---- socket tags

constexpr KeywordRule kSocketOpenKeywords[] = {
    {"DomainName", kExpr, kValue, "%d: Missing = after DomainName in vyxSocketOpen\n",
     "%d: Without = after keyword DomainName in vyxSocketOpen\n",
     "%d: Missing DomainName parameter after = in vyxSocketOpen\n",
     "%d: Syntax error with the DomainName parameter in vyxSocketOpen\n"},
    {"IPAddress", kExpr, kValue, "%d: Missing = after IPAddress in vyxSocketOpen\n",
     "%d: Without = after keyword IPAddress in vyxSocketOpen\n",
     "%d: Missing IPAddress parameter after = in vyxSocketOpen\n",
     "%d: Syntax error with the IPAddress parameter in vyxSocketOpen\n"},
    {"PortNumber", kExpr, kValue, "%d: Missing = after PortNumber in vyxSocketOpen\n",
     "%d: Without = after keyword PortNumber in vyxSocketOpen\n",
     "%d: Missing PortNumber parameter after = in vyxSocketOpen\n",
     "%d: Syntax error with the PortNumber parameter in vyxSocketOpen\n"},
    {"Handle", kVar, kValue, "%d: Missing = after Handle in vyxSocketOpen\n",
     "%d: Without = after keyword Handle in vyxSocketOpen\n",
     "%d: Missing Handle parameter after = in vyxSocketOpen\n",
     "%d: The Handle should be a variable in vyxSocketOpen\n"},
    {"Timeout", kExpr, kValue, "%d: Missing = after Timeout in vyxSocketOpen\n",
     "%d: Without = after keyword Timeout in vyxSocketOpen\n",
     "%d: Missing Timeout parameter after = in vyxSocketOpen\n",
     "%d: Syntax error with the Timeout parameter in vyxSocketOpen\n"},
    {"RetVar", kVar, kValue, "%d: Missing = after RetVar in vyxSocketOpen\n",
     "%d: Without = after keyword RetVar in vyxSocketOpen\n",
     "%d: Missing RetVar parameter after = in vyxSocketOpen\n",
     "%d: The RetVar should be a variable in vyxSocketOpen\n"},
};

// Both values must name variables, and the bad-value messages say so instead of speaking of a
// syntax error. The mixed case of the names is for the reader, since find_keyword ignores case.
constexpr KeywordRule kSocketCloseKeywords[] = {
    {"Handle", kVar, kValue, "%d: Missing = after Handle in vyxSocketClose\n",
     "%d: Without = after keyword Handle in vyxSocketClose\n",
     "%d: Missing Handle parameter after = in vyxSocketClose\n",
     "%d: The Handle should be a variable in vyxSocketClose\n"},
    {"RetVar", kVar, kValue, "%d: Missing = after RetVar in vyxSocketClose\n",
     "%d: Without = after keyword RetVar in vyxSocketClose\n",
     "%d: Missing RetVar parameter after = in vyxSocketClose\n",
     "%d: The RetVar should be a variable in vyxSocketClose\n"},
};

// Text accepts anything, so its bad-value message is empty: the kNone test cannot fail. Handle and
// RetVar must be variables, as in the close tag.
constexpr KeywordRule kSocketSendKeywords[] = {
    {"Handle", kVar, kValue, "%d: Missing = after Handle in vyxSocketSend\n",
     "%d: Without = after keyword Handle in vyxSocketSend\n",
     "%d: Missing Handle parameter after = in vyxSocketSend\n",
     "%d: The Handle should be a variable in vyxSocketSend\n"},
    {"RetVar", kVar, kValue, "%d: Missing = after RetVar in vyxSocketSend\n",
     "%d: Without = after keyword RetVar in vyxSocketSend\n",
     "%d: Missing RetVar parameter after = in vyxSocketSend\n",
     "%d: The RetVar should be a variable in vyxSocketSend\n"},
    {"Text", kAny, kValue, "%d: Missing = after Text in vyxSocketSend\n",
     "%d: Without = after keyword Text in vyxSocketSend\n",
     "%d: Missing Text parameter after = in vyxSocketSend\n", ""},
};

// Same keywords, tests and readers as the send table. The tables are separate because the socket
// messages hold the tag name literally instead of taking it through "%s".
constexpr KeywordRule kSocketRcvKeywords[] = {
    {"Handle", kVar, kValue, "%d: Missing = after Handle in vyxSocketRcv\n",
     "%d: Without = after keyword Handle in vyxSocketRcv\n",
     "%d: Missing Handle parameter after = in vyxSocketRcv\n",
     "%d: The Handle should be a variable in vyxSocketRcv\n"},
    {"RetVar", kVar, kValue, "%d: Missing = after RetVar in vyxSocketRcv\n",
     "%d: Without = after keyword RetVar in vyxSocketRcv\n",
     "%d: Missing RetVar parameter after = in vyxSocketRcv\n",
     "%d: The RetVar should be a variable in vyxSocketRcv\n"},
    {"Text", kAny, kValue, "%d: Missing = after Text in vyxSocketRcv\n",
     "%d: Without = after keyword Text in vyxSocketRcv\n",
     "%d: Missing Text parameter after = in vyxSocketRcv\n", ""},
};

// ---- language tags

constexpr KeywordRule kCookieKeywords[] = {
    {"name", kExpr, kValue, "%d: Missing = after keyword Name in VyxCookie\n",
     "%d: No = after keyword Name in VyxCookie\n", "%d: Missing Name expression after = in VyxCookie",
     "%d: Syntax error with Name expression in VyxCookie\n", 0},
    {"value", kExpr, kValue, "%d: Missing = after keyword Value in VyxCookie\n",
     "%d: No = after keyword Value in VyxCookie\n", "%d: Missing Value expression after = in VyxCookie",
     "%d: Syntax error with Value expression in VyxCookie\n", 1},
    {"expires", kExpr, kValue, "%d: Missing = after keyword Expires in VyxCookie\n",
     "%d: No = after keyword Expires in VyxCookie\n", "%d: Missing Expires expression after = in VyxCookie",
     "%d: Syntax error with Expires expression in VyxCookie\n"},
    {"secure", kFlag},
};

// Slots 0 and 1 are filled by the trailing numbers in the name and value rows above. A missing one
// is reported here, at the ">", since before that it could still follow.
int cookie_at_close(CheckScan& s, const KeptValues& kept) {
  if (kept[0].empty() || kept[1].empty())
    checker_report(s, "%d: Both Name and Value parameters must have values in VyxCookie\n");
  // The result is 1 even after the message, because the tag was read to its end and the caller can
  // go on behind it. lint_cookie_at_close answers the same situation with 0 and no message.
  return 1;
}

// The values are taken with the raw reader to match kEvalRules, which reads keywords and "=" the
// same way. None of them is tested, and a missing "=" ends the check with 0 silently.
constexpr KeywordRule kEvalKeywords[] = {
    {.name = "CodeVar", .value_read = CheckRead::kRawValue},
    {.name = "CodeFile", .value_read = CheckRead::kRawValue},
    {.name = "Ret", .value_read = CheckRead::kRawValue},
};

constexpr auto kToken = CheckRead::kToken;

// ---- the command-line checker's own

constexpr KeywordRule kPrintTableColKeywords[] = {
    {"width", kExpr, kSigned, "%d: Missing = after keyword Width in VyxCol\n",
     "%d: Inproper symbol after keyword Width in VyxCol\n", "%d: Missing Width expression in VyxCol\n",
     "%d: Syntax error with Width expression in VyxCol\n"},
    {"text", kExpr, kValue, "%d: Missing = after keyword Text in VyxCol\n",
     "%d: Inproper symbol after keyword Text in VyxCol\n", "%d: Missing Text expression in VyxCol\n",
     "%d: Syntax error with Text expression in VyxCol\n"},
    {"header", kExpr, kValue, "%d: Missing = after keyword Header in VyxCol\n",
     "%d: Inproper symbol after keyword Header in VyxCol\n", "%d: Missing Header expression in VyxCol\n",
     "%d: Syntax error with Header expression in VyxCol\n"},
    {"align", ValueTest::kExpressionOrIdentifier, kValue, "%d: Missing = after keyword Align in VyxCol\n",
     "%d: Inproper symbol after keyword Align in VyxCol\n", "%d: Missing Align expression in VyxCol\n",
     "%d: Syntax error with Align expression in VyxCol\n"},
};

// The same keywords and slots as kCookieKeywords, but without messages or expression tests, so a
// keyword without "=" ends the check with 0 at once. Slots 0 and 1 have to agree with
// lint_cookie_at_close.
constexpr KeywordRule kLintCookieKeywords[] = {
    {.name = "name", .kept = 0},
    {.name = "value", .kept = 1},
    {.name = "expires"},
    {.name = "secure", .test = kFlag},
};

// A name and a value were given (a value token is never empty: quotes are kept).
int lint_cookie_at_close(CheckScan&, const KeptValues& kept) {
  // With no messages in this table, the result is the one sign of a missing attribute: `name="a"
  // >` fills slot 0, leaves slot 1 empty and gives 0.
  return !kept[0].empty() && !kept[1].empty() ? 1 : 0;
}

}  // namespace

// The rule sets are filled by position: keyword reader, "=" reader, end message, keywords, "<"
// rule, its message, other-token message. Each refers to its keyword table through a span, so the
// tables must have static storage, as they do here. A const object is local to its source file by
// default; the extern declarations in the included header are what make these visible elsewhere.
const AttributeRules kDbQueryRules{kValue,
                                   kValue,
                                   "%d: Missing > in vyxQuery\n",
                                   kDbQueryKeywords,
                                   LessThanRule::kEndsWithMessage,
                                   "%d: Inproper end of vyxQuery\n",
                                   "%d: Illegal symbol %s in vyxQuery\n"};
// kEnds gives no message for a "<", so the empty string after it merely holds the place before the
// other-token message. The rule sets for vyxPrintTable, vyxRun and the columns have the same
// shape.
const AttributeRules kPrintParamRules{kToken,
                                      kToken,
                                      "%d: Inproper end of %s\n",
                                      kPrintParamKeywords,
                                      LessThanRule::kEnds,
                                      "",
                                      "%d: Unknow symbol %s in %s\n"};
const AttributeRules kPrintTableRules{kToken,
                                      kToken,
                                      "%d: Inproper end of vyxPrintTable\n",
                                      kPrintTableKeywords,
                                      LessThanRule::kEnds,
                                      "",
                                      "%d: Unknow symbol %s\n"};
// With kOther a "<" does not end the tag: it is reported as an illegal symbol and reading goes on
// towards ">". The final true switches the reader for the keyword after such a token.
const AttributeRules kDbInsertUpdateRules{kValue,
                                          kValue,
                                          "%d: Inproper end of %s\n",
                                          kDbInsertUpdateKeywords,
                                          LessThanRule::kOther,
                                          "",
                                          "%d: Illegal symbol %s in %s\n",
                                          /*other_then_token=*/true};
// All the remaining members keep their defaults, so unknown tokens, "<" included, are passed over
// silently. The check gives 1 at ">" and 0 when the text ends first or the "=" after sql is
// missing. The file tags' rule sets below work the same way.
const AttributeRules kDbQueryMoreRules{kToken, kToken, "", kDbQueryMoreKeywords};
const AttributeRules kRunRules{kToken,
                               kToken,
                               "%d: Inproper end of vyxRun\n",
                               kRunKeywords,
                               LessThanRule::kEnds,
                               "",
                               "%d: Illegal symbol %s in vyxRun\n"};
const AttributeRules kFileOpenRules{kToken, kToken, "", kFileOpenKeywords};
const AttributeRules kFileGetRules{kToken, kToken, "", kFileGetKeywords};
const AttributeRules kFilePutRules{kToken, kToken, "", kFilePutKeywords};
const AttributeRules kFileCloseRules{kToken, kToken, "", kFileCloseKeywords};
const AttributeRules kFileDeleteRules{kToken, kToken, "", kFileDeleteKeywords};
const AttributeRules kFileCopyRules{kToken, kToken, "", kFileCopyKeywords};
// Reaching ">" is not enough here: profile_at_close replaces the usual result of 1. The readers
// are left at their default, kToken.
const AttributeRules kProfileRules{.keywords = kProfileKeywords, .at_close = profile_at_close};
// The socket rule sets report a text that ends inside the tag but have no message for other
// tokens, so an unknown keyword goes by unnoticed while a known one is checked in full.
const AttributeRules kSocketOpenRules{kToken, kToken, "%d: Inproper end of vyxSocketOpen\n",
                                      kSocketOpenKeywords};
const AttributeRules kSocketCloseRules{kToken, kToken, "%d: Inproper end of vyxSocketClose\n",
                                       kSocketCloseKeywords};
const AttributeRules kSocketSendRules{kToken, kToken, "%d: Inproper end of vyxSocketSend\n",
                                      kSocketSendKeywords};
const AttributeRules kSocketRcvRules{kToken, kToken, "%d: Inproper end of vyxSocketRcv\n",
                                     kSocketRcvKeywords};
const AttributeRules kCookieRules{.end_message = "%d: Inproper end of vyxCookie\n",
                                  .keywords = kCookieKeywords,
                                  .at_close = cookie_at_close};
// Every read for this tag is a raw one, for keywords, "=" and values alike, so the whole tag is
// read without recording positions.
const AttributeRules kEvalRules{CheckRead::kRawToken, CheckRead::kRawToken, "", kEvalKeywords};

// The one rule set that uses different readers for the keyword and for the "=".
const AttributeRules kPrintTableColRules{kValue,
                                         kToken,
                                         "%d: Inproper end of VyxCol\n",
                                         kPrintTableColKeywords,
                                         LessThanRule::kEnds,
                                         "",
                                         "%d: Unknow symbol %s\n"};
const AttributeRules kLintCookieRules{.keywords = kLintCookieKeywords, .at_close = lint_cookie_at_close};

}  // namespace vyx
