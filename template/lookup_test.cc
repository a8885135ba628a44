#include "template/lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "runtime/connection_count.h"
#include "runtime/layer_seams.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/template_test_support.h"
#include "template/variables.h"

namespace vyx {
namespace {

// The database layer's part in these tests: one query "orders" with a column "total".
int orders_only(RequestContext&, std::string_view query, std::string& column, std::size_t size, RowView) {
  // On entry column holds the column's name and on return its value, so the name has to be
  // compared before it is overwritten.
  if (!equals_nocase(query, "orders") || !equals_nocase(column, "total")) return 0;
  column.assign(std::string("99.50").substr(0, size - 1));
  return 1;
}

// A column longer than any buffer.
int long_column(RequestContext&, std::string_view, std::string& column, std::size_t size, RowView) {
  // The lookup passes its own size plus one: for a buffer of 8192 this gets 8193 and returns 8192
  // characters, one more than the lookup may keep.
  column.assign(std::string(10000, 'q').substr(0, size - 1));
  return 1;
}

// Installs a query-value seam of the test's own.
void install_query_value(decltype(LayerSeams::query_value) source) {
  // Starts from a default LayerSeams, so query_value is the only member a test sets here.
  LayerSeams seams;
  seams.query_value = source;
  install_layer_seams(seams);
}

// Fixture with a request whose names overlap on purpose: "city" is Paris in the URL, Lyon in the
// form and Rome as a template variable, while "onlyform" and "onlyvar" each have a single source.
class LookupTest : public test::TemplateTest {
 protected:
  LookupTest() {
    // The 10810 text holds a reference itself. The failing lookup sets CurVarName__ before it
    // writes the page, which is how the name gets into the message.
    messages("[ErrorMsg]\n10810c=Undefined #CurVarName__#\n11020c=No temp\n");
    add_url("city", "Paris");
    add_url("a", "url-a");
    add_form("city", "Lyon");
    add_form("onlyform", "f");
    add_cookie("SessionID", "s1");
    ctx.channel.remote_addr = "10.0.0.7";
    ReplyChannel& r = ctx.channel;
    r.uploads[0] = UploadEntry{"upfile", "report.pdf", "\\Temp\\vyx1"};
    // The upload is written straight into the channel, so its count has to be set by hand; a form
    // lookup of "upfile" then gives the file name, not the path.
    r.upload_count = 1;
    set_variable(ctx, "city", "Rome", 0);
    // Stored at index 2 only, so "#list[2]#" has a value and "#list[9]#" has none.
    set_variable(ctx, "list", "two", 2);
    set_variable(ctx, "onlyvar", "v", 0);
    install_query_value(orders_only);
  }
  // The seams are installed outside ctx and would otherwise outlast the fixture, leaving the next
  // test with this one's query source.
  ~LookupTest() override { install_layer_seams({}); }

  // The value, or "<none>" with the text the buffer was left with.
  std::string get(std::string_view reference, ValueMarks* marks = nullptr) {
    std::string buffer(reference);
    if (get_value(ctx, TOKEN_EXPRESSION, buffer, 8192, {}, marks)) return buffer;
    // The leftover text tells how far a failed lookup came: "#list[9]#" leaves "list", because the
    // name replaces the text once the index is known, while "#list[nosuch]#" keeps its whole text,
    // because the index already failed.
    return "<none:" + buffer + ">";
  }
};

// Some rows pin down the parse. "#url.a.b#" reads one token after the point and ignores the rest,
// so it gives the value of "a"; "#url.#" and "##" run out of tokens and name nothing.
// "#LEN(city)#" is 5, the length of Paris, so an argument follows the same order as a bare name.
TEST_F(LookupTest, ScopesColumnsSubscriptsAndBareNames) {
  struct Case {
    const char* reference;
    const char* value;
  } cases[] = {
      {"#URL.city#", "Paris"},
      {"#form.city#", "Lyon"},
      {"#form.upfile#", "report.pdf"},
      {"#variables.city#", "Rome"},
      {"#cookie.sessionid#", "s1"},
      {"#cgi.remote_addr#", "10.0.0.7"},
      {"#cgi.nosuch#", "<none:cgi.nosuch>"},
      {"#url.a.b#", "url-a"},
      {"#url.#", "<none:url.>"},
      {"#orders.total#", "99.50"},
      {"#ORDERS.TOTAL#", "99.50"},
      {"#nosuchquery.x#", "<none:nosuchquery.x>"},
      {"#list[2]#", "two"},
      {"#list[1 + 1]#", "two"},
      {"#list[9]#", "<none:list>"},
      {"#list[nosuch]#", "<none:list[nosuch]>"},
      {"#city#", "Paris"},  // the URL variable hides the form one and the template variable
      {"#onlyform#", "f"},
      {"#upfile#", "report.pdf"},
      {"#sessionid#", "s1"},
      {"#remote_addr#", "10.0.0.7"},
      {"#onlyvar#", "v"},
      {"#len(\"abc\")#", "3"},
      {"#LEN(city)#", "5"},
      {"#Lenx(1)#", "<none:Lenx(1)>"},
      {"#Len#", "<none:Len>"},
      {"#Trim(city)#", "<none:Trim(city)>"},  // a built-in whose module is not installed has no value
      {"##", "<none:>"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.reference), c.value) << c.reference;
}

// A bare name passes over a kind of request value the request holds none of; the order stays as it is.
TEST_F(LookupTest, BareNamesOverRequestsWithoutSomeKindsOfValues) {
  struct Case {
    const char* what;
    // var_count counts the URL values too: with 2 and 2 there are no form values, with 0 and 4
    // there are. A negative url_count is taken as 0, so -3 with a var_count of 0 still means no
    // form values.
    int32_t url_count, var_count, upload_count;
    const char* reference;
    const char* value;
  } cases[] = {
      {"no URL, form or upload values", 0, 0, 0, "#city#", "Rome"},
      {"no request values, a file field", 0, 0, 0, "#upfile#", "<none:upfile>"},
      {"uploads alone", 0, 0, 1, "#upfile#", "report.pdf"},
      {"form values without URL ones", 0, 4, 0, "#onlyform#", "f"},
      {"URL values without form ones", 2, 2, 0, "#city#", "Paris"},
      {"URL values without form ones, a form name", 2, 2, 0, "#onlyform#", "<none:onlyform>"},
      {"a negative URL count", -3, 0, 0, "#city#", "Rome"},
      {"a negative URL count before form values", -3, 4, 0, "#onlyform#", "f"},
  };
  ReplyChannel& r = ctx.channel;
  for (const Case& c : cases) {
    // Only the counts change; the entries added by the fixture stay in place. "onlyform" is
    // therefore not found because of the counts, not because its entry is gone.
    r.url_count = c.url_count;
    r.var_count = c.var_count;
    r.upload_count = c.upload_count;
    EXPECT_EQ(get(c.reference), c.value) << c.what;
  }
}

TEST_F(LookupTest, TextWithoutMarksIsItsOwnValue) {
  std::string buffer = "plain";
  // The token code matters: with TOKEN_EXPRESSION the missing "#" would not stop the lookup, and
  // "plain" would be looked up as a name.
  EXPECT_EQ(get_value(ctx, TOKEN_IDENTIFIER, buffer, 8192), 1);
  EXPECT_EQ(buffer, "plain");
}

TEST_F(LookupTest, ValuesAreCutToTheBuffer) {
  std::string buffer = "#city#";
  // A size of 3 leaves room for two characters, so Paris becomes "Pa". A cut value still counts as
  // found and gives 1; the cut would show only in the marks, which are not asked for here.
  ASSERT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 3), 1);
  EXPECT_EQ(buffer, "Pa");
}

TEST_F(LookupTest, EveryScopeGivesAsMuchOfAValueAsTheBufferHolds) {
  // 5000 characters stay below the 8191 that get allows, so each scope has to return the text
  // whole.
  const std::string text(5000, 'x');
  add_url("bigurl", text);
  add_form("bigform", text);
  add_cookie("bigcookie", text);
  set_variable(ctx, "bigvar", text, 0);
  ctx.channel.query_string = text;
  for (const char* reference :
       {"#url.bigurl#", "#form.bigform#", "#cookie.bigcookie#", "#variables.bigvar#", "#cgi.query_string#"})
    EXPECT_EQ(get(reference), text) << reference;
  install_query_value(long_column);
  // The column source returns 8192 characters and the lookup trims them to 8191, one less than the
  // buffer size.
  EXPECT_EQ(get("#orders.total#"), std::string(8191, 'q'));
}

TEST_F(LookupTest, OutsideOriginOfValues) {
  // The mark is stored with the variable, so "copied" counts as outside although it is read from
  // the template variables, while "onlyvar", set without marks, does not.
  set_variable(ctx, "copied", "x", 0, ValueMarks{true});
  const std::string names[] = {"col"};
  const std::string values[] = {"c"};
  struct Case {
    const char* reference;
    bool outside;
  } cases[] = {
      {"#url.city#", true},
      {"#form.city#", true},
      {"#cookie.sessionid#", true},
      {"#cgi.remote_addr#", true},
      {"#city#", true},
      {"#sessionid#", true},
      {"#remote_addr#", true},
      {"#variables.city#", false},
      {"#onlyvar#", false},
      {"#copied#", true},
      {"#variables.copied#", true},
      {"#orders.total#", true},
      {"#Len(orders.total)#", true},
      {"#Len(city)#", true},
      {"#Len(onlyvar)#", false},
      {"#Len(\"abc\")#", false},
      {"#Len(Len(url.a))#", true},
      {"#list[2]#", false},
  };
  for (const Case& c : cases) {
    // The marks start as the opposite of what is expected, so a lookup that left them untouched
    // would fail the check.
    ValueMarks marks{!c.outside, 0};
    std::string buffer = c.reference;
    ASSERT_EQ(get_value(ctx, TOKEN_EXPRESSION, buffer, 8192, RowView{names, values, 1}, &marks), 1)
        << c.reference;
    EXPECT_EQ(marks.outside, c.outside) << c.reference;
  }
  // A column of the row being written comes from a database.
  ValueMarks marks;
  std::string column = "#col#";
  // The row is searched before the request and the template variables, so "col" is answered by it
  // and marked as outside.
  ASSERT_EQ(get_value(ctx, TOKEN_EXPRESSION, column, 8192, RowView{names, values, 1}, &marks), 1);
  EXPECT_TRUE(marks.outside);
}

TEST_F(LookupTest, UndefinedPlainVariablesRaiseTheirPage) {
  std::string buffer = "#nosuch#";
  EXPECT_EQ(lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192), 0);
  EXPECT_NE(output().find("Error Code = 10810: Undefined nosuch"), std::string::npos) << output();
  // The reference may be text of outside origin (vyxeval's code from a file): so is the variable.
  ValueMarks marks;
  EXPECT_EQ(get("#CurVarName__#", &marks), "nosuch");
  EXPECT_TRUE(marks.outside);
  EXPECT_NE(log().find("Error: No definition for this variable\n"), std::string::npos);

  // The buffer is left as "list", which is a plain name, so a missing element raises the page as
  // well and is reported without its index.
  buffer = "#list[9]#";
  EXPECT_EQ(lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192), 0);
  EXPECT_EQ(get("#CurVarName__#"), "list");

  // Scope references and calls: the log line only. (The argument of a call is read by a lookup of its own,
  // which reports an undefined plain variable as any lookup does.)
  const std::size_t pages = output().size();
  for (const char* reference : {"#url.nosuch#", "#Len(url.nosuch)#"}) {
    buffer = reference;
    EXPECT_EQ(lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192), 0);
  }
  EXPECT_EQ(output().size(), pages);
}

// Each of the two conditions is tried alone: first the check is off, then it is on again while
// in_parameter_exists is set. The log line is written in either case; only the page is held back.
TEST_F(LookupTest, NoPageWithoutTheCheckOrDuringParameterExists) {
  std::string buffer = "#nosuch#";
  ctx.var_exist_check = 0;
  EXPECT_EQ(lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192), 0);
  ctx.var_exist_check = 1;
  ctx.in_parameter_exists = 1;
  buffer = "#nosuch#";
  EXPECT_EQ(lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192), 0);
  EXPECT_EQ(output(), "");
  EXPECT_NE(log().find("Error: No definition for this variable\n"), std::string::npos);
}

TEST_F(LookupTest, NamesAnsweredInPlace) {
  ctx.template_dir = "\\site\\shop";
  EXPECT_EQ(get("#CurrentPath#"), "\\site\\shop");
  // The parse decides on the name and the token after it, which here is neither "." nor "[", so
  // the call with parentheses and the bare name reach the same built-in, in upper or lower case.
  EXPECT_EQ(get("#currentpath()#"), "\\site\\shop");

  EXPECT_EQ(get("#VyxGetConnection#"), "0");
  for (int i = 0; i < 3; ++i) connection_count_up();
  EXPECT_EQ(get("#VyxGetConnection()#"), "3");
  // The counter is not part of ctx, so it has to be brought back to zero, or the "0" expected
  // above would fail when the test is repeated in the same process.
  for (int i = 0; i < 3; ++i) connection_count_down();

  // This has to come before load_config below, while no temporary folder is set. The page comes
  // from the built-in itself, so get_value is enough to raise it.
  EXPECT_EQ(get("#GetTempFileName#"), "<none:GetTempFileName>");
  EXPECT_NE(output().find("Error Code = 11020"), std::string::npos);
  EXPECT_NE(log().find("Errorr: Missing Logical and Physical Temporary Path definition in doruze.ini\n"),
            std::string::npos);

  test::TempDir temp;
  load_config("[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + temp.path() +
              "\nFileRead1=1\nFileWrite1=1\n");
  const std::string name = get("#GetTempFileName()#");
  EXPECT_EQ(name.rfind("\\Temp\\", 0), 0u) << name;
}

// A reference kept parsed gives what its text gives: value, origin, the buffer left behind, the log line and
// the variable named by the page of an undefined variable.
TEST_F(LookupTest, KeptReferencesLookUpAsTheirText) {
  const std::string names[] = {"col"};
  const std::string values[] = {"from-row"};
  const RowView row{names, values, 1};
  struct Lookup {
    int result = 0;
    std::string buffer;
    ValueMarks marks;
    std::string log_added;
    std::string undefined;  // CurVarName__ after the lookup
  };
  const auto run = [&](const std::function<int(std::string&, ValueMarks&)>& lookup) {
    // The "-" makes a lookup that raises no page distinguishable from one that does, and keeps a
    // name from an earlier run from being taken for this one's. The log is measured after this, so
    // only the lookup's own lines are compared.
    set_variable(ctx, "CurVarName__", "-", 0);
    const std::size_t logged = log().size();
    Lookup l;
    // lookup_parsed has to replace whatever the buffer holds by the reference's text; leftover
    // text would show up in the result.
    l.buffer = "work left from before";
    l.result = lookup(l.buffer, l.marks);
    l.log_added = log().substr(logged);
    l.undefined = get("#CurVarName__#");
    return l;
  };
  // At LOG_ERROR lookup_parsed takes its path without trace lines, but the line about a missing
  // definition is still written and compared.
  for (const int level : {LOG_TRACE, LOG_ERROR}) {  // with a trace and without, the lookup's own short way
    SCOPED_TRACE(level);
    ASSERT_EQ(log_open(dir.path(), true, level), 1);
    for (const char* reference : {"#city#", "#COL#", "#onlyform#", "#onlyvar#", "#list[1 + 1]#", "#list[9]#",
                                  "#nosuch#", "#url.nosuch#", "#sessionid#", "#Len(city)#"}) {
      SCOPED_TRACE(reference);
      const Lookup text = run([&](std::string& buffer, ValueMarks& marks) {
        buffer = reference;
        return lookup_value(ctx, TOKEN_EXPRESSION, buffer, 8192, row, &marks);
      });
      // Drops the first and last character, as a kept reference is parsed without its marks:
      // "#city#" has 6 characters, and the 4 from index 1 are "city".
      const std::string_view inner = std::string_view(reference).substr(1, std::strlen(reference) - 2);
      const ParsedReference parsed = prepare_reference(inner);
      const Lookup kept = run([&](std::string& buffer, ValueMarks& marks) {
        return lookup_parsed(ctx, parsed, buffer, 8192, row, &marks);
      });
      EXPECT_EQ(kept.result, text.result);
      EXPECT_EQ(kept.buffer, text.buffer);
      EXPECT_EQ(kept.marks.outside, text.marks.outside);
      EXPECT_EQ(kept.marks.cut_size, text.marks.cut_size);
      EXPECT_EQ(kept.log_added, text.log_added);
      EXPECT_EQ(kept.undefined, text.undefined);
    }
  }
  log_open(dir.path(), true, LOG_TRACE);  // as the fixture has it
}

}  // namespace
}  // namespace vyx
