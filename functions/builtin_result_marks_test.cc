// Every built-in of the table, called with arguments that push its result past its size, gives no value, its
// whole value, or a value marked cut; a value marked cut is refused in SQL. The calls are made from the table
// itself, so a built-in added later is tried the same way.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "functions/function_test_support.h"
#include "template/builtin_table.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The arguments each place of a call is tried with: 3,000 '<' (escaped, 12,000 characters), 4,095 two-byte
// characters (one short of a value, so that a cut must not split one) and a small number (a count, a start,
// decimals).
constexpr const char* kArguments[] = {"angles", "accents", "3"};
constexpr std::size_t kMostArguments = 3;

// Room to spare: the value a call gives when nothing cuts it.
constexpr std::size_t kUncut = std::size_t{1} << 20;

// Every call of the name with 0 to kMostArguments arguments, each from kArguments.
std::vector<std::string> calls_of(std::string_view name) {
  std::vector<std::string> calls;
  std::vector<std::string> lists = {""};
  for (std::size_t count = 0; count <= kMostArguments; ++count) {
    for (const std::string& list : lists) calls.push_back(std::string(name) + "(" + list + ")");
    std::vector<std::string> longer;
    for (const std::string& list : lists) {
      for (const char* argument : kArguments)
        longer.push_back(list.empty() ? argument : list + ", " + argument);
    }
    lists = std::move(longer);
  }
  return calls;
}

class BuiltinResultMarksTest : public test::FunctionTest {
 protected:
  BuiltinResultMarksTest() {
    messages("[ErrorMsg]\n10023c=SQL refused\n");
    set_variable(ctx, "angles", std::string(3000, '<'), 0, ValueMarks{true});
    std::string accents;
    for (int i = 0; i < 4095; ++i) accents += "\xC3\xA9";
    set_variable(ctx, "accents", accents, 0, ValueMarks{true});
  }

  struct Value {
    int result = 0;
    std::string text;
    ValueMarks marks;
  };
  Value call(const std::string& call, std::size_t size) {
    Value v;
    v.text = "#" + call + "#";
    v.result = get_value(ctx, TOKEN_EXPRESSION, v.text, size, {}, &v.marks);
    return v;
  }

  // A value marked cut stored into a table: refused with the page of a refused statement.
  void expect_refused_in_sql(const std::string& call) {
    std::string statement = "INSERT INTO t VALUES ('#" + call + "#')";
    SqlParameters params;
    const std::size_t before = output().size();
    EXPECT_EQ(expand_expressions(ctx, ExpandMode::kSql, statement, kExpandLimit, {}, &params), 0) << call;
    EXPECT_NE(output().find("Error Code = 10023", before), std::string::npos) << call;
  }
};

// A cut shortens a value: one that is not marked must be as long as the value the call gives with room to
// spare (compared by length, as the clock and the random numbers change from call to call).
TEST_F(BuiltinResultMarksTest, EveryBuiltinGivesItsWholeValueOrOneMarkedCut) {
  std::vector<std::string> marked_names;
  for (const BuiltinEntry& entry : builtin_names()) {
    bool marked = false;
    for (const std::string& c : calls_of(entry.name)) {
      SCOPED_TRACE(c);
      const Value uncut = call(c, kUncut);
      for (const std::size_t size : {kValueBufferSize, std::size_t{6}}) {
        SCOPED_TRACE(size);
        const Value v = call(c, size);
        if (v.result != 1) continue;
        EXPECT_LT(v.text.size(), size);
        if (!v.marks.is_cut()) {
          EXPECT_EQ(uncut.result, 1);
          EXPECT_EQ(v.text.size(), uncut.text.size()) << "cut without its mark";
          continue;
        }
        if (size != kValueBufferSize) continue;
        marked = true;
        expect_refused_in_sql(c);
      }
    }
    if (marked) marked_names.emplace_back(entry.name);
  }
  // The arguments do push results past a value: these are cut at least.
  for (const char* name : {"HTMLEditFormat", "HTMLCodeFormat", "StrCat"})
    EXPECT_NE(std::find(marked_names.begin(), marked_names.end(), name), marked_names.end()) << name;
}

}  // namespace
}  // namespace vyx
