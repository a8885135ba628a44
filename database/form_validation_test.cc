/*
 * Checks form validation from outside: variables are loaded straight into a request's reply
 * channel, the validator runs, and the return code, the reply and the stored values are compared
 * with literals. The rule tests go through one helper that also cuts the problem list out of the
 * error page, so table rows name only the list items. The mask tests mostly call the matcher
 * directly. Expected pages are compared byte for byte, so a change to the page's wording or
 * escaping has to be made in the literals here too.
 */
#include "database/form_validation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "database/test_request.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Spacing and line breaks count: validate() looks for this exact text at the start of the reply,
// and the head test compares it whole.
constexpr std::string_view kHead =
    "<hr>\n<h3>Vyx&#153 Error Occurred While Processing Request</h3>\n<table BORDER>\n<tr>\n<td>\n"
    "<h4>Error Message:</h4><p>Error Code = 10010: Form Entries Incomplete or "
    "Invalid<p><b>Explanation:</b></p>\n"
    "<P> One or more problems exist with the data you have entered: ";
// Closes the table that kHead opens. It is absent when a malformed range rule stops the
// validation, so a reply can begin with kHead and still not end in this.
constexpr std::string_view kEnd =
    "<p><b>Troubleshooting Information:</b></p>\n<P>Please use the Back button on your web browser to return "
    "to "
    "the previous page and correct the listed problems and then resubmit your input.</td>\n</tr>\n</table>\n";

// One finished run. The request is kept beside its results because value_of reads the variables
// after the validator may have changed them.
struct Validation {
  // Neither valid (1) nor invalid (0), so a run that never set it fails both kinds of check.
  int result = -1;
  std::string reply;
  std::string items;  // the reply between the head and the end, when both are there
  test::TestRequest request;
};

// Fills the slots from 0 in the order given, which is the order the tests rely on when two rules
// of one field fail. The size of vars is not checked here; the largest caller loads 512.
void load_vars(RequestContext& ctx, const Vars& vars) {
  for (std::size_t i = 0; i < vars.size(); ++i) ctx.channel.vars[i] = {vars[i].first, vars[i].second};
  ctx.channel.var_count = static_cast<int32_t>(vars.size());
}

// Loads, validates and captures the reply in that order. With the default action the datasource
// and table name are not demanded, so the outcome rests on the rules alone.
std::unique_ptr<Validation> validate(const Vars& vars, int32_t action = kActionNone) {
  auto v = std::make_unique<Validation>();
  load_vars(v->request.ctx, vars);
  v->request.ctx.action = action;
  v->result = validate_form_fields(v->request.ctx);
  v->reply = v->request.reply();
  // Without both ends items stays empty. An empty items therefore does not prove that nothing was
  // written; tests for a passing form look at reply instead.
  if (v->reply.starts_with(kHead) && v->reply.ends_with(kEnd))
    v->items = v->reply.substr(kHead.size(), v->reply.size() - kHead.size() - kEnd.size());
  return v;
}

// A field's value after validation.
std::string value_of(const Validation& v, std::string_view name) {
  const ReplyChannel& reply = v.request.ctx.channel;
  for (int32_t i = 0; i < reply.var_count; ++i) {
    // Names are compared without regard to case and the first match wins. A variable without a
    // value gives "", which stays distinct from the "(none)" of a field that was not found.
    if (reply.vars[i].name && equals_nocase(*reply.vars[i].name, name))
      return reply.vars[i].value.value_or("");
  }
  return "(none)";
}

TEST(FormValidation, NoRulesAndNoActionWriteNothing) {
  auto v = validate({{"name", "Lamp"}, {"age", "42"}});
  EXPECT_EQ(v->result, 1);
  EXPECT_EQ(v->reply, "");
}

// One form and the list it should produce. The items are joined in page order without separators,
// as "<li>A!<li>B! (You entered  'z')".
struct Case {
  const char* what;
  Vars vars;
  std::string items;  // "" when the form passes
};

// A range rule's value holds its bounds, not a message, so this text is built from the field name,
// the bounds and the entry. A missing bound leaves its place blank, as in "between 4 and  (your
// entry was 3)".
const std::string kRange65 =
    "The value entered for the age field must be between 18 and 65 (your entry was 70).";

TEST(FormValidation, RuleTable) {
  // Required and date failures show the rule's message alone; integer, float and mask failures add
  // the entry after two spaces. Apart from required and date, the rows with an empty value pass:
  // an optional field may be left blank whatever its range or mask says.
  const std::vector<Case> cases = {
      {"required field absent", {{"name_required", "Please enter your name"}}, "<li>Please enter your name"},
      {"required field empty", {{"name", ""}, {"name_required", "Name!"}}, "<li>Name!"},
      {"required field present", {{"name", "x"}, {"name_required", "Name!"}}, ""},
      {"required name ignores case", {{"NAME", "x"}, {"name_REQUIRED", "Name!"}}, ""},
      {"required inside a longer name", {{"x_required_note", "X!"}}, "<li>X!"},
      {"mask rule in capitals", {{"ph", "12"}, {"ph_MASK=000", "Phone"}}, "<li>Phone (You entered  '12')"},
      {"underscored names without rules", {{"first_name", ""}, {"a_b_c", "x"}}, ""},
      {"range above", {{"age", "70"}, {"age_range", "min=18 max=65"}}, "<li>" + kRange65},
      {"range upper bound passes", {{"age", "65"}, {"age_range", "min=18 max=65"}}, ""},
      {"range lower bound passes", {{"age", "18"}, {"age_range", "MIN = 18 MAX = 65"}}, ""},
      {"range below",
       {{"t", "-5.5"}, {"t_range", "min=-5 max=10"}},
       "<li>The value entered for the t field must be between -5 and 10 (your entry was -5.5)."},
      {"range with one bound",
       {{"n", "3"}, {"n_range", "min=4"}},
       "<li>The value entered for the n field must be between 4 and  (your entry was 3)."},
      {"range on a non-number fails",
       {{"n", "abc"}, {"n_range", "max=4"}},
       "<li>The value entered for the n field must be between  and 4 (your entry was abc)."},
      {"range empty value skipped", {{"n", ""}, {"n_range", "max=4"}}, ""},
      {"integer word",
       {{"qty", "abc"}, {"qty_integer", "Whole number"}},
       "<li>Whole number (You entered  'abc')"},
      {"integer whole", {{"qty", "-12"}, {"qty_integer", "Whole number"}}, ""},
      {"float", {{"p", "1.25"}, {"p_float", "Number"}}, ""},
      {"float word", {{"p", "1.2.3"}, {"p_float", "Number"}}, "<li>Number (You entered  '1.2.3')"},
      {"mask either phone form",
       {{"ph", "555-1234"},
        {"ph2", "(555) 555-1234"},
        {"ph_mask=000-0000|(000) 000-0000", "Phone"},
        {"ph2_mask=000-0000|(000) 000-0000", "Phone"}},
       ""},
      {"mask rejects",
       {{"ph", "55-1234"}, {"ph_mask=000-0000", "Phone"}},
       "<li>Phone (You entered  '55-1234')"},
      {"mask empty value skipped", {{"ph", ""}, {"ph_mask=000-0000", "Phone"}}, ""},
      {"mask without = passes", {{"ph", "anything"}, {"ph_mask", "Phone"}}, ""},
      {"date slashes", {{"d", "12/25/1999"}, {"d_date", "Date!"}}, ""},
      {"date dashes", {{"d", "1999-12-25"}, {"d_date", "Date!"}}, ""},
      {"date two parts", {{"d", "12-25"}, {"d_date", "Date!"}}, ""},
      {"date cut", {{"d", "12/"}, {"d_date", "Date!"}}, "<li>Date!"},
      {"date leading separator", {{"d", "/12/25"}, {"d_date", "Date!"}}, "<li>Date!"},
      {"date stray third token", {{"d", "12/25 x"}, {"d_date", "Date!"}}, "<li>Date!"},
      {"two failing rules give the first",
       {{"q", "x"}, {"q_float", "First"}, {"q_integer", "Second"}},
       "<li>First (You entered  'x')"},
      {"two fields two items",
       {{"a", ""}, {"b", "z"}, {"a_required", "A!"}, {"b_integer", "B!"}},
       "<li>A!<li>B! (You entered  'z')"},
      {"missing and empty required", {{"x_required", "X!"}, {"y", ""}, {"y_required", "Y!"}}, "<li>X!<li>Y!"},
      // "a_mask=0_required" is also a mask rule of a, with the mask "0_required".
      {"rule on a rule variable",
       {{"a_mask=0", "Digit"}, {"a", "5"}, {"a_mask=0_required", "R"}},
       "<li>R (You entered  '5')"},
      // Rule messages come from the client like every field: none of them can put markup on the page.
      {"client values, field names and messages escaped",
       {{"<b>", "<i>"}, {"<b>_integer", "<em>Whole</em>"}, {"<b>_range", "max=1"}},
       "<li>&lt;em&gt;Whole&lt;/em&gt; (You entered  '&lt;i&gt;')"},
      {"message of a missing field escaped",
       {{"zz_required", "<script>alert('x')</script>"}},
       "<li>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"message of an empty field escaped",
       {{"a", ""}, {"a_required", "<b>\"A\"</b>"}},
       "<li>&lt;b&gt;&quot;A&quot;&lt;/b&gt;"},
      {"date message escaped", {{"d", "x"}, {"d_date", "<i>&"}}, "<li>&lt;i&gt;&amp;"},
      {"mask message escaped", {{"p", "x"}, {"p_mask=0", "<u>"}}, "<li>&lt;u&gt; (You entered  'x')"},
      {"float message escaped", {{"f", "x"}, {"f_float", "<s>"}}, "<li>&lt;s&gt; (You entered  'x')"},
      {"field name escaped in the range message",
       {{"a\"b", "9"}, {"a\"b_range", "max=1"}},
       "<li>The value entered for the a&quot;b field must be between  and 1 (your entry was 9)."},
  };
  for (const Case& c : cases) {
    auto v = validate(c.vars);
    if (c.items.empty()) {
      EXPECT_EQ(v->result, 1) << c.what;
      // Checked on the whole reply, since items would also be empty for a page that lacks its head
      // or end.
      EXPECT_EQ(v->reply, "") << c.what;
    } else {
      EXPECT_EQ(v->result, 0) << c.what;
      // Also proves that the head and end are there: without them items would be empty, and
      // c.items is not empty in this branch.
      EXPECT_EQ(v->items, c.items) << c.what << "\nreply: " << v->reply;
    }
  }
}

TEST(FormValidation, IntegerRuleRoundsDecimalsInPlace) {
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A result of zero loses its sign
  // ("-0.4" gives "0"), and a bare point is dropped ("5." gives "5").
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.5", "3"},  {"-2.5", "-3"}, {"4.0", "4"},          {"2.49", "2"}, {".5", "1"},
      {"-0.4", "0"}, {"+7.5", "8"},  {"4294967296.5", "1"}, {"17", "17"},  {"5.", "5"},
  };
  for (const auto& [given, want] : cases) {
    auto v = validate({{"qty", given}, {"qty_integer", "Whole"}});
    EXPECT_EQ(v->result, 1) << given;
    EXPECT_EQ(value_of(*v, "qty"), want) << given;
  }
  // A later rule of the field sees the rounded value.
  auto v = validate({{"qty", "64.6"}, {"qty_integer", "Whole"}, {"qty_range", "max=64.6"}});
  // The entry 64.6 equals the bound and would pass as typed. The integer rule has already made it
  // 65, which is above 64.6, so the range rule fails.
  EXPECT_EQ(v->result, 0);
  EXPECT_NE(v->items.find("(your entry was 65)"), std::string::npos) << v->reply;
}

TEST(FormValidation, MalformedRangeRuleEndsValidationAtOnce) {
  // "min 3" has no "=", which makes the rule malformed. Field b is absent and its rule is loaded
  // last, yet B! comes before A!, because missing fields are reported before the pass that meets
  // the empty a.
  auto v =
      validate({{"a", ""}, {"a_required", "A!"}, {"n", "5"}, {"n_range", "min 3"}, {"b_required", "B!"}});
  EXPECT_EQ(v->result, 0);
  // The required items of pass 1 and pass 2 up to the bad rule, then nothing more.
  EXPECT_EQ(v->reply, std::string(kHead) + "<li>B!<li>A!");
}

TEST(FormValidation, FormActionsNeedDataSourceAndTable) {
  // No variables are loaded, so both items come from the action alone.
  auto v = validate({}, kActionInsert);
  EXPECT_EQ(v->result, 0);
  EXPECT_EQ(v->items, "<li>You must specify the Datasource<BR><li>You must specify the TableName<BR>");

  // Built by hand because validate() has no way to set the datasource before the validator runs.
  auto w = std::make_unique<Validation>();
  w->request.ctx.action = kActionUpdate;
  w->request.ctx.datasource = "shop";
  EXPECT_EQ(validate_form_fields(w->request.ctx), 0);
  EXPECT_NE(w->request.reply().find("<li>You must specify the TableName<BR>"), std::string::npos);
  // Searching the whole reply is enough, as neither the head nor the end contains this word.
  EXPECT_EQ(w->request.reply().find("Datasource"), std::string::npos);

  // Neither action needs a datasource or table, so an empty form passes.
  for (int32_t action : {kActionQuery, kActionNone}) EXPECT_EQ(validate({}, action)->result, 1);
}

TEST(FormValidation, HeadIsWrittenOnlyForTheFirstError) {
  // Both calls share one request and the reply accumulates, so the last check also shows that the
  // first call added nothing.
  test::TestRequest r;
  write_validation_head(r.ctx, 0);
  EXPECT_EQ(r.reply(), "");
  write_validation_head(r.ctx, 1);
  EXPECT_EQ(r.reply(), kHead);
}

// In these masks 0, A, Z and C each take exactly one character (digit, alphanumeric, letter,
// printable), while ?, a, z and c take a run of the same class that may be empty. Other characters
// stand for themselves, with case.
TEST(MaskMatching, Table) {
  struct M {
    const char* mask;
    const char* value;
    int want;
  };
  // For "a\\-z" the value "x1-" passes: a takes "x1", the dash matches and z takes nothing. "x-1"
  // fails because z cannot take the 1. In "0\\" the closing backslash has nothing to escape and
  // asks for nothing more.
  const M cases[] = {
      {"000-0000", "555-1234", 1},
      {"000-0000", "555-123", 0},
      {"000-0000", "555-12345", 0},
      {"?.00", ".00", 1},
      {"?.00", "12.00", 1},
      {"?.00", "12.0", 0},
      {"a\\-z", "x-y", 1},
      {"a\\-z", "x1-", 1},
      {"a\\-z", "x-1", 0},
      {"AAA", "a1B", 1},
      {"AAA", "a-B", 0},
      {"ZZ", "ab", 1},
      {"ZZ", "a1", 0},
      {"CC", "a ", 1},
      {"C", "\x7f", 0},
      {"C", "\xe9", 1},
      {"c", "", 1},
      {"c", "any text at all", 1},
      {"", "", 1},
      {"", "x", 0},
      {"x", "X", 0},
      {"\\0", "0", 1},
      {"\\0", "5", 0},
      {"\\\\", "\\", 1},
      {"0\\", "5", 1},
      {"?z?", "12ab34", 1},
      {"?z?", "12a3b", 0},
      {"a-a", "ab-cd-ef", 0},
      {"c-c", "ab-cd-ef", 1},
      {"(000) 000-0000", "(555) 555-1234", 1},
  };
  for (const M& c : cases) EXPECT_EQ(match_mask(c.mask, c.value, 0), c.want) << c.mask << " / " << c.value;
  EXPECT_EQ(match_mask("0", "0", 1), 1);  // the first character taken literally
  // This is the call that shows the flag's effect: "0" matches "0" either way, but "5" is refused
  // only when the mask's 0 is literal.
  EXPECT_EQ(match_mask("0", "5", 1), 0);

  // The first alternative wants three digits and fails, so the match comes from the second.
  EXPECT_EQ(match_mask_alternatives("000|ZZ", "ab"), 1);
  EXPECT_EQ(match_mask_alternatives("000|ZZ", "a1"), 0);
  EXPECT_EQ(match_mask_alternatives("0\\|Z", "a"), 1);  // "|" separates even after "\"
  EXPECT_EQ(match_mask_alternatives("0|", ""), 1);      // an empty alternative matches the empty value
  EXPECT_EQ(check_rule_mask("ph_mask=0=0", "5=5"), 1);  // the mask starts after the first "="
  EXPECT_EQ(check_rule_mask("ph_mask", "whatever"), 1);
}

TEST(MaskMatching, CharacterClasses) {
  // Counted in an int, since a char cannot reach 256 and may be negative above 127. The expected
  // ranges use c for the same reason.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // The bool on the right compares as 0 or 1, so the functions must return exactly 1 for a
    // member, not just a nonzero value.
    EXPECT_EQ(is_mask_digit(ch), c >= '0' && c <= '9') << c;
    EXPECT_EQ(is_mask_letter(ch), (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << c;
    EXPECT_EQ(is_mask_alnum(ch), is_mask_digit(ch) || is_mask_letter(ch)) << c;
    EXPECT_EQ(is_mask_printable(ch), (c >= 32 && c <= 126) || c >= 128) << c;
  }
}

// Repeating forms on a long value that never matches would take exponential time with a backtracking
// search; the walk over reachable mask positions answers at once.
TEST(MaskMatching, LongValueIsLinear) {
  const std::string value(200000, '1');
  // The value has no x, so the match can fail only after its digits have been shared out among the
  // repeating forms, the costly case for a search that tries each split.
  EXPECT_EQ(match_mask("???????????????????x", value, 0), 0);
  EXPECT_EQ(match_mask("?????????????????????", value, 0), 1);
  EXPECT_EQ(match_mask("cacacacacacaca!", value + "a", 0), 0);
  // Runs the same load through the rule path. Both alternatives must fail: the value ends in x,
  // while the first wants a final digit and the second a final y.
  auto v = validate({{"n", value + "x"}, {"n_mask=?????????????????????0|c?c?c?c?c?c?c?c?y", "Digits"}});
  EXPECT_EQ(v->result, 0);
}

// Many fields and rules: one pass builds the rule index, so this stays fast.
TEST(FormValidation, ManyVariables) {
  Vars vars;
  for (int i = 0; i < 256; ++i) {
    vars.push_back({"f" + std::to_string(i), std::to_string(i)});
    // Each field gets its own rule, 512 variables in total. The values are whole numbers, so
    // nothing fails and the reply stays empty.
    vars.push_back({"f" + std::to_string(i) + "_integer", "Whole"});
  }
  auto v = validate(vars);
  EXPECT_EQ(v->result, 1);
  EXPECT_EQ(v->reply, "");
}

}  // namespace
}  // namespace vyx
