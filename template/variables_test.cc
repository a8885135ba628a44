/*
 * Puts values into a request's variable table through the setters, reads them back through
 * get_variable_element, and looks directly at the list, slots and element vectors to pin their
 * order and size. The table belongs to the context and is installed on first use. Reference
 * parsing and cookie lookup are checked without touching stored elements. The reuse test ends one
 * request and starts another on the same thread, so its steps depend on their order.
 */
#include "template/variables.h"

#include <gtest/gtest.h>

#include "template/template_test_support.h"

namespace vyx {
namespace {

using VariablesTest = test::TemplateTest;

// The name is taken by value because the lookup uses one string as both key and result. On a miss
// it still holds the name, so a marker is returned instead.
std::string element(InterpreterContext& ctx, std::string name, int32_t index) {
  return get_variable_element(ctx, name, index, 8192) ? name : "<none>";
}

TEST_F(VariablesTest, NamesIgnoreCaseAndMarks) {
  EXPECT_EQ(set_variable(ctx, "#x#", "1", 0), 1);
  EXPECT_EQ(set_variable(ctx, "X", "2", 0), 1);
  EXPECT_EQ(set_variable(ctx, "#a.b#", "3", 0), 1);
  // The index argument decides the element: only the name t is read from this reference, so i need
  // not exist and the value lands at 7.
  EXPECT_EQ(set_variable(ctx, "#t[i + 1]#", "4", 7), 1);
  const VariableTable& table = variable_table(ctx);
  ASSERT_EQ(table.list.size(), 3u);
  EXPECT_EQ(table.list[0].name, "x");
  EXPECT_EQ(table.list[1].name, "a");
  EXPECT_EQ(table.list[2].name, "t");
  EXPECT_EQ(element(ctx, "x", 0), "2");
  EXPECT_EQ(element(ctx, "A", 0), "3");
  EXPECT_EQ(element(ctx, "t", 7), "4");
}

TEST_F(VariablesTest, ElementsKeepTheOrderOfFirstSetting) {
  set_variable(ctx, "x", "a", 5);
  set_variable(ctx, "x", "b", 2);
  // Index 5 exists already, so its value is replaced in place and it stays first.
  set_variable(ctx, "x", "c", 5);
  set_variable(ctx, "x", "zero", 0);
  const TemplateVariable* x = variable_table(ctx).find("X");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->elements.size(), 3u);
  EXPECT_EQ(x->elements[0].index, 5);
  EXPECT_EQ(x->elements[0].value, "c");
  EXPECT_EQ(x->elements[1].index, 2);
  EXPECT_EQ(element(ctx, "x", 2), "b");
  EXPECT_EQ(element(ctx, "x", 3), "<none>");
  EXPECT_EQ(element(ctx, "x", -4), "zero");  // a negative index reads element 0
  EXPECT_EQ(element(ctx, "nosuch", 0), "<none>");
}

TEST_F(VariablesTest, ElementsAreCutToTheBuffer) {
  set_variable(ctx, "x", "abcdef", 0);
  std::string buffer = "x";
  // Size 4 keeps at most size - 1 = 3 bytes.
  ASSERT_EQ(get_variable_element(ctx, buffer, 0, 4), 1);
  EXPECT_EQ(buffer, "abc");
}

TEST_F(VariablesTest, SubscriptedReferencesEvaluateTheirSubscript) {
  // With i set to 1, "(i + 1) * 2" gives 4, and 2.7 gives 2. The failing rows are an unknown
  // variable, a text that is no number and a missing closing bracket.
  struct Case {
    const char* reference;
    int result;
    int32_t index;
  } cases[] = {
      {"#list[1 + 2]#", 1, 3},   {"#list[2.7]#", 1, 2}, {"#list[i]#", 1, 1}, {"#list[(i + 1) * 2]#", 1, 4},
      {"#list#", 1, 0},          {"list", 1, 0},        {"list[5]", 1, 5},   {"#list[nosuch]#", 0, 0},
      {"#list[\"abc\"]#", 0, 0}, {"#list[3#", 0, 0},
  };
  for (const Case& c : cases) {
    // Both must be emptied together: a slot holds a place in the list plus one, so slots left
    // behind would send find to entries that are gone.
    variable_table(ctx).list.clear();
    variable_table(ctx).by_name.clear();
    set_variable(ctx, "i", "1", 0);
    EXPECT_EQ(set_variable_subscripted(ctx, c.reference, "v"), c.result) << c.reference;
    const TemplateVariable* list = variable_table(ctx).find("list");
    if (c.result == 0) {
      // The subscript is evaluated before the variable is looked up or made, so a failure leaves
      // no empty variable.
      EXPECT_EQ(list, nullptr) << c.reference;
    } else {
      ASSERT_NE(list, nullptr) << c.reference;
      EXPECT_NE(list->element(c.index), nullptr) << c.reference;
      EXPECT_EQ(list->elements.size(), 1u) << c.reference;
    }
  }
}

TEST_F(VariablesTest, ReferenceShapes) {
  // The two readers can differ: "1abc" is no identifier, so it is not plain, yet nothing follows
  // its first token, so its kind is 0.
  struct Case {
    const char* text;
    int plain;
    int kind;
  } cases[] = {
      {"total", 1, 0}, {"total[2]", 1, 1}, {"#total#", 0, 0}, {"url.x", 0, -1}, {"Len(x)", 0, -1},
      {"1abc", 0, 0},  {"a b", 0, -1},     {"list[]", 1, 2},  {"", 0, 0},       {"#t[i]#", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_reference(c.text), c.plain) << c.text;
    EXPECT_EQ(classify_variable_reference(c.text), c.kind) << c.text;
  }
}

TEST_F(VariablesTest, CookiesIgnoreCase) {
  add_cookie("SessionID", "s1");
  std::string buffer = "sessionid";
  EXPECT_EQ(get_cookie(buffer, 8192, ctx.channel), 1);
  EXPECT_EQ(buffer, "s1");
  buffer = "other";
  EXPECT_EQ(get_cookie(buffer, 8192, ctx.channel), 0);
  EXPECT_EQ(buffer, "other");
}

// The thread keeps its emptied table for the next request: that request must find none of the last one's
// variables, elements or scopes, whatever the last one left behind.
TEST_F(VariablesTest, AKeptTableCarriesNothingToTheNextRequest) {
  set_variable(ctx, "CurTemplateName__", "c:\\pages\\hello.vtp", 0);
  for (int32_t i = 0; i < 20; ++i) set_variable(ctx, "many", "v", i);  // past the scan: a map of positions
  // Three elements need no map, so this variable can be kept as a spare, while "many" with its map
  // cannot.
  for (int32_t i = 0; i < 3; ++i)
    set_variable(ctx, "few", "a long value of outside origin", i, ValueMarks{true});
  eval_scopes(ctx).redaction = 2;
  eval_scopes(ctx).pages.push_back("10810");
  eval_scopes(ctx).call_arg_marks.push_back(ValueMarks{true});
  const VariableTable* first = &variable_table(ctx);
  // This clears the table and parks it for the thread, so the next context must ask for its table
  // only afterwards.
  ctx.variables.reset();  // the request ends

  RequestContext next;
  VariableTable& table = variable_table(next);
  EXPECT_EQ(&table, first);  // kept, not made anew
  EXPECT_TRUE(table.list.empty());
  EXPECT_TRUE(table.by_name.empty());
  EXPECT_EQ(table.find("CurTemplateName__"), nullptr);
  EXPECT_EQ(table.find("many"), nullptr);
  EXPECT_EQ(table.scopes.redaction, 0);
  EXPECT_TRUE(table.scopes.pages.empty());
  EXPECT_TRUE(table.scopes.call_arg_marks.empty());
  EXPECT_FALSE(redaction_active(next));

  // The next request's variables start from nothing, and a variable made again holds only what is set now.
  set_variable(next, "many", "w", 3);
  const TemplateVariable* many = table.find("MANY");
  ASSERT_NE(many, nullptr);
  ASSERT_EQ(many->elements.size(), 1u);
  // Index 0 was set in both "many" and "few" before, so finding it here would mean that old
  // elements survived.
  EXPECT_EQ(many->element(0), nullptr);
  EXPECT_EQ(element(next, "many", 3), "w");
  EXPECT_TRUE(many->positions.empty());
  // Variables made anew may reuse the memory of the last request's ones, never their name or elements.
  for (const char* name : {"one", "two", "three"}) {
    SCOPED_TRACE(name);
    set_variable(next, name, "x", 1);
    const TemplateVariable* made = table.find(name);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name, name);
    ASSERT_EQ(made->elements.size(), 1u);
    EXPECT_EQ(made->elements[0].index, 1);
    EXPECT_EQ(made->elements[0].value, "x");
    EXPECT_FALSE(made->elements[0].marks.outside);
  }
  EXPECT_EQ(table.find("few"), nullptr);
  EXPECT_EQ(table.list.size(), 4u);
}

// Names longer than a string's inline buffer are found through views into the list, also after the list has
// grown past many of its blocks.
TEST_F(VariablesTest, ManyLongNamesStayFound) {
  // Slots start at 16 and double before variables would fill more than half, so 300 names end in
  // 1024 slots, and each growth indexes the earlier names again.
  for (int i = 0; i < 300; ++i) set_variable(ctx, "a_rather_long_variable_name_" + std::to_string(i), "v", i);
  for (int i = 0; i < 300; ++i) {
    const std::string name = "A_RATHER_LONG_VARIABLE_NAME_" + std::to_string(i);
    EXPECT_EQ(element(ctx, name, i), "v") << name;
  }
  EXPECT_EQ(variable_table(ctx).list.size(), 300u);
}

}  // namespace
}  // namespace vyx
