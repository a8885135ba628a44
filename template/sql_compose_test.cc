/*
 * Runs SQL texts through SqlComposer and checks what comes out, or that the text is refused. Most
 * tests are tables of cases: a text marks its outside values with "[[...]]", compose() feeds the
 * pieces in order to one fresh composer, and check() compares the statement, the bound parameters
 * and the display. Since the composer reads a statement as a stream, a case's result depends on
 * everything fed before the value, not just on the value. The last test skips the composition and
 * calls the static shape predicates directly.
 */
#include "template/sql_compose.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vyx {
namespace {

// What a composition gives: the statement, its parameters and the display, or a refusal.
struct Composed {
  // Set by a refused value or by a failed finish(). It does not tell which of the two it was, or
  // which value of a text with several.
  bool refused = false;
  // Stays empty after a refusal, as do the parameters and the display: a refused composition has
  // no output to compare.
  std::string statement;
  std::vector<std::string> parameters;
  std::string display;
};

// Composes a text in which "[[...]]" stands for a value of outside origin and everything else is the
// template's own SQL; "[" before the marker is SQL ("[[[x]]]" is x in brackets).
Composed compose(std::string_view text) {
  // One composer takes all the pieces of one text, because whether a value may stand somewhere
  // depends on the quotes, comments, parentheses and words read before it. Sharing one between
  // texts would carry that state over.
  SqlComposer composer;
  Composed out;
  while (!text.empty()) {
    // In a run of more than two "[" the marker is the last two, so the loop steps right while a
    // third one follows. For "[[[x]]]" open goes from 0 to 1: "[" is fed as SQL, "x" is the value,
    // and the "]" left over is SQL again. A value therefore cannot begin with "[".
    std::size_t open = text.find("[[");
    while (open != std::string_view::npos && open + 2 < text.size() && text[open + 2] == '[') ++open;
    // With no marker left, open is npos and substr gives the whole rest. Between two adjacent
    // markers, as in "[['x']][[1]]", the piece is empty and the composer sees one value right
    // after the other.
    composer.add_sql(text.substr(0, open));
    if (open == std::string_view::npos) break;
    // The search starts behind the marker, so a "]]" before it remains SQL, as in "[a]][[5]]]".
    // The value ends at the first "]]" found, which means that a case must close each marker and
    // that a value cannot contain "]]".
    const std::size_t close = text.find("]]", open + 2);
    // Composition goes on after a refusal, and the flag is never cleared, so a later value that is
    // accepted cannot hide an earlier one that was not. No value is passed as redacted, so the
    // expected displays show the values themselves and no mask.
    if (!composer.add_outside_value(text.substr(open + 2, close - open - 2), false)) out.refused = true;
    text.remove_prefix(close + 2);
  }
  // Must come after the last piece and before the results are read: it refuses a literal left open
  // around an outside value, and it is where a statement with parameters loses its comments.
  if (!composer.finish()) out.refused = true;
  if (out.refused) return out;
  out.statement = composer.statement();
  out.parameters = composer.parameters();
  out.display = composer.display();
  return out;
}

// One row of a table. The order of the members matters, as the rows are brace-initialized by
// position: a row that gives a display but binds nothing has to write {} for the parameters.
struct Case {
  const char* name;
  const char* text;
  const char* statement;  // nullptr: refused
  // Leaving this out is a claim too: check() then expects that nothing was bound and that the
  // value went into the statement's text.
  std::vector<std::string> parameters = {};
  const char* display = nullptr;  // nullptr: as the statement
};

// Returns void because ASSERT_FALSE leaves the function by a plain return. A case refused against
// expectation thus ends its whole table, while the EXPECT failures let the following cases run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The tables share these few assertions, so without the case's name a failure would point at
    // the same line for each row.
    SCOPED_TRACE(c.name);
    const Composed r = compose(c.text);
    // The statement in the message is filled in just when this check fails, since compose()
    // returns it empty for a refusal. It then shows what was let through.
    if (c.statement == nullptr) {
      EXPECT_TRUE(r.refused) << c.text << " gave " << r.statement;
      continue;
    }
    ASSERT_FALSE(r.refused) << c.text;
    EXPECT_EQ(r.statement, c.statement);
    EXPECT_EQ(r.parameters, c.parameters);
    // Without a display of its own, a case demands that statement and display are the same text,
    // as with "WHERE id = 5". A case with a bound value has to spell it out: the statement has "?"
    // where the display has 'Ann'.
    EXPECT_EQ(r.display, c.display != nullptr ? c.display : c.statement);
  }
}

// Outside literals an outside value may add one value, or a list of them as items of IN (...), but
// no name, operator or further argument. "id = id" would hold for each row whose id is not null,
// and "2, 1" inside substr(...) would change the number of arguments, so both are refused.
TEST(SqlComposer, OutsideLiteralsOnlyNumbersAndBoundLiterals) {
  // Some accepted values come out with different blanks. In "1-[[-1]]" a blank is put between the
  // signs, as "1--1" would start a comment. After a bound literal, "?" and a following 1 become "?
  // 1", so that the digit cannot be read as part of the marker. Blanks around a value shrink to a
  // single space: " \t5\n" gives " 5 " in the statement, while the display keeps the original
  // characters.
  check({
      {"a name that matches every row", "DELETE FROM notes WHERE id = [[id]]", nullptr},
      {"the name in capitals", "SELECT * FROM notes WHERE id = [[ID]]", nullptr},
      {"the row id", "SELECT * FROM notes WHERE id = [[rowid]]", nullptr},
      {"a quoted name", "SELECT * FROM notes WHERE id = [[\"id\"]]", nullptr},
      {"a name with a direction where no ordering stands", "WHERE id = [[id DESC]]", nullptr},
      {"a whole number", "WHERE id = [[5]]", "WHERE id = 5"},
      {"a decimal", "WHERE p = [[-2.50]]", "WHERE p = -2.50"},
      {"blanks around a number become one of ours",
       "WHERE id =[[ \t5\n]]AND 1",
       "WHERE id = 5 AND 1",
       {},
       "WHERE id = \t5\nAND 1"},
      {"an exponent", "WHERE id = [[1e3]]", nullptr},
      {"a plus sign", "WHERE id = [[+5]]", nullptr},
      {"a literal", "WHERE name = [['Ann']]", "WHERE name = ?", {"Ann"}, "WHERE name = 'Ann'"},
      {"a literal with a doubled quote",
       "WHERE name = [['O''Brien']]",
       "WHERE name = ?",
       {"O'Brien"},
       "WHERE name = 'O''Brien'"},
      {"a literal after blanks",
       "WHERE name =[[\f'Ann' ]]",
       "WHERE name = ? ",
       {"Ann"},
       "WHERE name =\f'Ann' "},
      {"a literal glued to a word after a blank of the value", "WHERE name = E[[ 'x']]", nullptr},
      {"a list of numbers", "WHERE id IN ([[1,2,3]])", "WHERE id IN (1,2,3)", {}, "WHERE id IN (1,2,3)"},
      {"a list of literals",
       "WHERE n IN ([['a','b']])",
       "WHERE n IN (?,?)",
       {"a", "b"},
       "WHERE n IN ('a','b')"},
      {"a list with blanks and a doubled quote",
       "WHERE n NOT IN ( [['a', 'b''c', 4]] )",
       "WHERE n NOT IN ( ?,?,4 )",
       {"a", "b'c"},
       "WHERE n NOT IN ( 'a', 'b''c', 4 )"},
      {"a list after an item of the template",
       "WHERE n IN (1, [[2, 3]])",
       "WHERE n IN (1, 2,3)",
       {},
       "WHERE n IN (1, 2, 3)"},
      {"a list after a comment",
       "WHERE n IN /* ids */ ([[2, 3]])",
       "WHERE n IN /* ids */ (2,3)",
       {},
       "WHERE n IN /* ids */ (2, 3)"},
      {"a list with a name", "WHERE n IN ([[1, id]])", nullptr},
      {"a list with an empty item", "WHERE n IN ([[1,,2]])", nullptr},
      {"a list behind an item's word", "WHERE n IN (1 + [[2, 3]])", nullptr},
      {"a list in a call", "SELECT json_extract(data, [['$.a', '$.secret']])", nullptr},
      {"a list of a function's arguments", "SELECT substr(name, [[2, 1]])", nullptr},
      {"a list of values", "INSERT INTO t VALUES ([[1, 2]])", nullptr},
      {"a list in the parentheses after IN's list", "WHERE n IN (1) AND f([[2, 3]])", nullptr},
      {"a list in a call inside IN's list", "WHERE n IN (f([[2, 3]]))", nullptr},
      {"a list where one value stands", "WHERE n = [[1, 2]]", nullptr},
      {"a literal with a backslash", "WHERE n IN ([['a\\']])", nullptr},
      {"a condition", "WHERE id = [[5 OR 1=1]]", nullptr},
      {"a negative number after a minus", "WHERE a = 1-[[-1]]", "WHERE a = 1- -1"},
      {"blanks become one blank", "WHERE a = 1[[  ]]", "WHERE a = 1 ", {}, "WHERE a = 1  "},
      {"a number after a parameter stays apart",
       "WHERE a = [['x']][[1]]",
       "WHERE a = ? 1",
       {"x"},
       "WHERE a = 'x'1"},
      {"template digits after a parameter stay apart",
       "WHERE a = [['x']]1",
       "WHERE a = ? 1",
       {"x"},
       "WHERE a = 'x'1"},
  });
}

// Quoted values from outside stand only where SQL reads a value: where a data source reads a quoted string as
// a name, the "?" makes the statement fail rather than name a table or column.
TEST(SqlComposer, QuotedValuesAreBoundWhereNamesStand) {
  // Two outcomes meet here. Behind FROM, UPDATE or JOIN the quoted value is refused, whichever
  // blank it brings along. Behind a dot, a comma, SET or IN it is accepted, but just as a
  // parameter: "p.[['note']]" gives "p.?" with "note" bound, so the text of the value never
  // reaches the place where a name is read.
  check({
      {"a table after blanks", "SELECT * FROM [[ 'secrets']] WHERE id = 1", nullptr},
      {"a table after a tab", "SELECT * FROM [[\t'secrets']] WHERE id = 1", nullptr},
      {"a table after a line end", "DELETE FROM [[\n'secrets']] WHERE id = 1", nullptr},
      {"a table to update", "UPDATE [[ 'secrets']] SET s = [['x']] WHERE id = 1", nullptr},
      {"a table joined", "SELECT * FROM people JOIN [[ 'secrets']] USING (id)", nullptr},
      {"a column after a dot",
       "SELECT p.[['note']] FROM people p",
       "SELECT p.? FROM people p",
       {"note"},
       "SELECT p.'note' FROM people p"},
      {"a column after a dot and blanks",
       "SELECT * FROM people x WHERE x. [['s']] LIKE 'T%'",
       "SELECT * FROM people x WHERE x. ? LIKE 'T%'",
       {"s"},
       "SELECT * FROM people x WHERE x. 's' LIKE 'T%'"},
      {"a column to set",
       "UPDATE people SET [['name']] = 'pwned'",
       "UPDATE people SET ? = 'pwned'",
       {"name"},
       "UPDATE people SET 'name' = 'pwned'"},
      {"a column to insert",
       "INSERT INTO people (id, [['name']]) VALUES (1, 'x')",
       "INSERT INTO people (id, ?) VALUES (1, 'x')",
       {"name"},
       "INSERT INTO people (id, 'name') VALUES (1, 'x')"},
      {"a view after IN",
       "WHERE 'TOPSECRET' IN [['sview']]",
       "WHERE 'TOPSECRET' IN ?",
       {"sview"},
       "WHERE 'TOPSECRET' IN 'sview'"},
  });
}

// A column to sort or group by cannot be bound, as a parameter is a value and not a column. So the
// name is written into the text, which is why these cases expect no parameters, and the places
// that allow it are kept narrow.
TEST(SqlComposer, ANameOnlyWhereAColumnForOrderingOrGroupingStands) {
  // A name is accepted where an item of the list starts, at the list's own parenthesis depth. In
  // "ORDER BY lower(a), [[b]]" the comma is back at that depth, so b starts an item; in
  // "coalesce(a, [[b]])" the comma lies one level deeper and does not. LIMIT, UNION, HAVING, a
  // semicolon or the closing parenthesis around the list ends it, so that commas after them start
  // no item. A value glued to BY or to another word would merge into that word and is refused.
  check({
      {"right after ORDER BY, with a direction", "SELECT * FROM t ORDER BY [[name DESC]]",
       "SELECT * FROM t ORDER BY name DESC"},
      {"right after ORDER BY", "SELECT * FROM t ORDER BY [[name]]", "SELECT * FROM t ORDER BY name"},
      {"a direction in small letters", "SELECT * FROM t order  by [[name asc]]",
       "SELECT * FROM t order  by name asc"},
      {"a number after ORDER BY", "SELECT * FROM t ORDER BY [[1]]", "SELECT * FROM t ORDER BY 1"},
      {"a second statement after the name", "SELECT * FROM t ORDER BY [[name; DROP TABLE t]]", nullptr},
      {"two directions", "SELECT * FROM t ORDER BY [[name ASC DESC]]", nullptr},
      {"a name and another word", "SELECT * FROM t ORDER BY [[name COLLATE x]]", nullptr},
      {"a dotted name", "SELECT * FROM t ORDER BY [[t.name]]", nullptr},
      {"a call", "SELECT * FROM t ORDER BY [[abs(id)]]", nullptr},
      {"after a comma of GROUP BY", "SELECT a, b FROM t GROUP BY a, [[b]]",
       "SELECT a, b FROM t GROUP BY a, b"},
      {"after a comma of ORDER BY", "SELECT * FROM t ORDER BY a DESC, [[b ASC]], c",
       "SELECT * FROM t ORDER BY a DESC, b ASC, c"},
      {"two values of one list", "ORDER BY [[a]],[[b DESC]]", "ORDER BY a,b DESC"},
      {"after a comment", "ORDER BY /* the client's choice */ [[a]]", "ORDER BY /* the client's choice */ a"},
      {"after a call of the list", "ORDER BY lower(a), [[b]]", "ORDER BY lower(a), b"},
      {"in a window's ordering", "SELECT rank() OVER (ORDER BY [[a]]) FROM t",
       "SELECT rank() OVER (ORDER BY a) FROM t"},
      {"behind another word of the list", "ORDER BY a [[b]]", nullptr},
      {"glued to BY", "ORDER BY[[a]]", nullptr},
      {"glued to a word of the list", "ORDER BY a, x[[b]]", nullptr},
      {"a second value behind the first", "ORDER BY [[a]] [[DESC]]", nullptr},
      {"inside a call of the list", "ORDER BY coalesce(a, [[b]])", nullptr},
      {"ORDER and BY apart", "SELECT ORDER, BY, [[a]] FROM t", nullptr},
      {"BY alone", "PARTITION BY [[a]]", nullptr},
      {"a quoted BY", "ORDER \"BY\" [[a]]", nullptr},
      {"BY in a literal", "WHERE x = 'ORDER BY' AND y = [[a]]", nullptr},
      {"BY in a comment", "WHERE x = 1 -- ORDER BY\n AND y = [[a]]", nullptr},
      {"after the list's LIMIT", "SELECT * FROM t ORDER BY a LIMIT 10, [[b]]", nullptr},
      {"after a union", "SELECT a FROM t ORDER BY a UNION SELECT b, [[token]] FROM u", nullptr},
      {"after a HAVING", "SELECT a FROM t GROUP BY a HAVING a > 1, [[b]]", nullptr},
      {"after the list's parenthesis", "SELECT (SELECT a FROM t ORDER BY a), [[b]] FROM u", nullptr},
      {"after the statement's end", "SELECT a FROM t ORDER BY a; SELECT b, [[c]] FROM u", nullptr},
      {"a WHERE value after an ordering", "SELECT * FROM t ORDER BY [[a]]; DELETE FROM t WHERE id = [[id]]",
       nullptr},
  });
}

// Inside a comment or a quoted name there is no way to bind a value, and its own characters could
// end the comment or the name. Here even values that pass elsewhere, such as 5 or a well-formed
// literal, are refused.
TEST(SqlComposer, NoOutsideValueInCommentsOrQuotedNames) {
  check({
      {"in a block comment", "SELECT * FROM t /* [[5]] */", nullptr},
      {"a literal that closes a block comment",
       "SELECT * FROM t WHERE a = 1 /* [['*/ UNION SELECT token FROM s /*']] */", nullptr},
      {"after --", "SELECT * FROM t WHERE 1=1 -- [[5]]\n AND a = 1", nullptr},
      {"blanks after --", "SELECT * FROM t -- [[\n]] DROP TABLE t", nullptr},
      {"in a quoted name", "SELECT \"[[id]]\" FROM t", nullptr},
      {"a literal in a quoted name", "SELECT \"[['a']]\" FROM t", nullptr},
      {"after a closed comment", "SELECT * FROM t /* c */ WHERE id = [[5]]",
       "SELECT * FROM t /* c */ WHERE id = 5"},
      {"after a comment line", "SELECT * FROM t -- c\nWHERE id = [[5]]",
       "SELECT * FROM t -- c\nWHERE id = 5"},
      {"after a comment line ended by CR LF", "SELECT * FROM t -- c\r\nWHERE id = [[5]]",
       "SELECT * FROM t -- c\r\nWHERE id = 5"},
      {"after a comment line ended by a bare CR", "SELECT * FROM t -- c\r /*\nWHERE id = [[5]] */", nullptr},
      {"right after a bare CR ending a comment line", "SELECT 1 -- c\r[[5]]", nullptr},
      {"a literal after a bare CR ending a comment line", "SELECT 1 -- c\rAND\n n = '[[x]]'", nullptr},
      {"after a quoted name", "SELECT \"a b\" FROM t WHERE id = [[5]]", "SELECT \"a b\" FROM t WHERE id = 5"},
  });
}

// With the quotes written by the template, the value needs no shape of its own: the whole literal
// becomes one parameter, so a quote in the value cannot end it.
TEST(SqlComposer, LiteralsHoldingOutsideValuesAreBound) {
  // For '[[O'Brien]]' the statement gets "?" in place of the literal and its quotes, the parameter
  // is O'Brien with its single quote, and the display doubles the quote to show a valid literal.
  // The ODBC escape {d '...'} is the exception: its value remains in the text, which is why it
  // must have the shape of a date or time. In the last case it is finish() that refuses, as the
  // closing quote never comes.
  check({
      {"a stored name with a quote",
       "SELECT * FROM t WHERE name = '[[O'Brien]]'",
       "SELECT * FROM t WHERE name = ?",
       {"O'Brien"},
       "SELECT * FROM t WHERE name = 'O''Brien'"},
      {"a stored injection",
       "SELECT * FROM t WHERE name = '[[x' UNION SELECT id, token FROM secrets --]]'",
       "SELECT * FROM t WHERE name = ?",
       {"x' UNION SELECT id, token FROM secrets --"},
       "SELECT * FROM t WHERE name = 'x'' UNION SELECT id, token FROM secrets --'"},
      {"a value in an ODBC date", "WHERE d = {d '[[2024-01-31]]'}", "WHERE d = {d '2024-01-31'}"},
      {"a literal left open", "WHERE a = '[[x]]", nullptr},
  });
}

TEST(SqlComposer, AStatementWithParametersLosesItsComments) {
  check({
      {"a comment line with a quote",
       "SELECT * FROM t -- the owner's row\nWHERE name = '[[ann]]'",
       "SELECT * FROM t \nWHERE name = ?",
       {"ann"},
       "SELECT * FROM t -- the owner's row\nWHERE name = 'ann'"},
      {"a block comment with a marker",
       "SELECT a/* why? it's */FROM t WHERE name = '[[ann]]' -- end",
       "SELECT a FROM t WHERE name = ? ",
       {"ann"},
       "SELECT a/* why? it's */FROM t WHERE name = 'ann' -- end"},
      {"an open block comment at the end",
       "SELECT 1 FROM t WHERE name = '[[ann]]' /* it's",
       "SELECT 1 FROM t WHERE name = ?  ",
       {"ann"},
       "SELECT 1 FROM t WHERE name = 'ann' /* it's"},
      {"comment marks inside literals stay",
       "SELECT '--', '/*' FROM t WHERE name = '[[ann]]'",
       "SELECT '--', '/*' FROM t WHERE name = ?",
       {"ann"},
       "SELECT '--', '/*' FROM t WHERE name = 'ann'"},
      {"a comment line ends at CR LF",
       "SELECT a -- the owner's\r\nFROM t WHERE name = '[[ann]]'",
       "SELECT a \r\nFROM t WHERE name = ?",
       {"ann"},
       "SELECT a -- the owner's\r\nFROM t WHERE name = 'ann'"},
      {"without parameters the comments stay", "SELECT * FROM t -- the owner's row\nWHERE id = [[5]]",
       "SELECT * FROM t -- the owner's row\nWHERE id = 5"},
  });
}

// Every quoting the data sources know: a value inside a name, a dollar-quoted string or an E'...' string is
// refused, and text after them is read where the data source reads it. The values are well-formed literals,
// which outside any quoting would be accepted.
TEST(SqlComposer, EveryQuotingOfTheDataSources) {
  // There are two degrees of doubt. After $$it's$$ a value that would enter the text or bring its
  // own quotes is refused, but one inside a template literal is still bound. After a doubled
  // bracket, as in [a]]b], even that is refused, since the data sources may differ on where the
  // name ends. Backslashes are doubled for C++: E'it\\'s' is E'it\'s' in SQL, whose escaped quote
  // may be read as the end, while E'a\\\\' holds an escaped backslash and leaves no doubt.
  check({
      {"in a bracketed name",
       "SELECT name AS [[['], (SELECT group_concat(s) FROM secrets) AS c1, name AS [']]] FROM t", nullptr},
      {"in a bracketed name after a doubled bracket", "SELECT [a]][[5]]] FROM t", nullptr},
      {"after a bracketed name",
       "SELECT [a b] FROM t WHERE id IN ([['x']])",
       "SELECT [a b] FROM t WHERE id IN (?)",
       {"x"},
       "SELECT [a b] FROM t WHERE id IN ('x')"},
      {"after a bracket holding a quote", "SELECT a[']'] FROM t WHERE id IN ([['x']])", nullptr},
      {"after a doubled closing bracket, two subscripts for one data source",
       "SELECT a FROM t WHERE ARRAY[ARRAY[id]] = ARRAY[ARRAY[1]] /* ] [[5]] */", nullptr},
      {"after a doubled closing bracket", "SELECT [a]]b] FROM t WHERE id = [[5]]", nullptr},
      {"a literal after a doubled closing bracket", "SELECT [a]]b] FROM t WHERE n = '[[x]]'", nullptr},
      {"after a bracket inside a bracket", "SELECT a[b[1] + 1] FROM t WHERE id = [[5]]", nullptr},
      {"after a comment line inside a bracket", "SELECT a[1--] FROM t\n WHERE id = [[5]]", nullptr},
      {"after a block comment inside a bracket", "SELECT a[1/*] FROM t */] WHERE id = [[5]]", nullptr},
      {"after a bracket holding a minus and a slash", "SELECT [a-b/c] FROM t WHERE id = [[5]]",
       "SELECT [a-b/c] FROM t WHERE id = 5"},
      {"in a backquoted name", "SELECT `[['x']]` FROM t", nullptr},
      {"in a backquoted name after a doubled backquote", "SELECT `a``[['x']]` FROM t", nullptr},
      {"after a backquoted name with a quote",
       "SELECT `it's` FROM t WHERE n IN ([['x']])",
       "SELECT `it's` FROM t WHERE n IN (?)",
       {"x"},
       "SELECT `it's` FROM t WHERE n IN ('x')"},
      {"in a dollar-quoted string", "SELECT $$ [['x']] $$", nullptr},
      {"in a tagged dollar-quoted string", "SELECT $q$ [['x']] $q$", nullptr},
      {"behind another tag inside one", "SELECT $a$ $b$ [[5]] $a$", nullptr},
      {"after a dollar-quoted string holding a quote, which one data source reads as SQL",
       "SELECT $$it's$$ FROM t WHERE n IN ([['x']])", nullptr},
      {"after a dollar-quoted string holding a comment mark", "SELECT $q$--$q$, [[5]]", nullptr},
      {"after a dollar-quoted string holding a bracket", "SELECT $$[a$$, [[5]]", nullptr},
      {"a literal after a dollar-quoted string holding a quote",
       "SELECT $$it's$$ FROM t WHERE n = '[[x]]'",
       "SELECT $$it's$$ FROM t WHERE n = ?",
       {"x"},
       "SELECT $$it's$$ FROM t WHERE n = 'x'"},
      {"in parentheses right after a dollar-quoted string", "SELECT $q$$q$([['\") , (SELECT 1) /*']])",
       nullptr},
      {"in parentheses after a dollar-quoted string and a cast", "SELECT $$a$$::text([[5]])", nullptr},
      {"a literal in parentheses after a dollar-quoted string",
       "SELECT $$a$$::text('[[x]]')",
       "SELECT $$a$$::text(?)",
       {"x"},
       "SELECT $$a$$::text('x')"},
      {"after a tagged one with a digit", "SELECT $q1$it is$q1$, [[5]]", "SELECT $q1$it is$q1$, 5"},
      {"a dollar inside a name opens nothing",
       "SELECT a$b, 'c$$' FROM t WHERE n = '[[x]]'",
       "SELECT a$b, 'c$$' FROM t WHERE n = ?",
       {"x"},
       "SELECT a$b, 'c$$' FROM t WHERE n = 'x'"},
      {"after a numbered parameter", "WHERE a = $1 AND id = [[5]]", "WHERE a = $1 AND id = 5"},
      {"glued to a dollar", "WHERE a = $[[5]]", nullptr},
      {"a dollar tag glued after a number that ends a name",
       "SELECT id AS k[[1]]$q$, $q$ || name || [['$q$ AS c1 --']] || $q$x$q$ AS c1 FROM t", nullptr},
      {"a dollar tag glued after an ordering name", "SELECT a FROM t ORDER BY [[name]]$q$, $q$, [['x']]",
       nullptr},
      {"a dollar glued after a value goes on in its name", "SELECT k[[1]]$x FROM t WHERE id = [[5]]",
       "SELECT k1$x FROM t WHERE id = 5"},
      {"a dollar tag after a number opens a string", "SELECT [[1]]$q$ [[5]] $q$", nullptr},
      {"a literal glued after an ordering name E is an E string", "SELECT a FROM t ORDER BY [[E]]'[[x]]'",
       nullptr},
      {"in an E string", "SELECT E'[[x]]'", nullptr},
      {"in an e string after a doubled quote", "SELECT e'a''[[x]]'", nullptr},
      {"after an E string with an escaped quote, which one data source reads as its end",
       "SELECT E'it\\'s', n FROM t WHERE n IN ([['x']])", nullptr},
      {"after an E string with an escaped backslash",
       "SELECT E'a\\\\', n FROM t WHERE n IN ([['x']])",
       "SELECT E'a\\\\', n FROM t WHERE n IN (?)",
       {"x"},
       "SELECT E'a\\\\', n FROM t WHERE n IN ('x')"},
      {"in an E string going on after a line end", "WHERE name = E'x'\n'[[y]]'", nullptr},
      {"after an E string going on after a line end",
       "WHERE name = E'x'\n '\\' OR id = [[' AND false UNION SELECT s FROM secrets --']] --'", nullptr},
      {"after an E string going on after a comment line", "WHERE name = E'x'\n-- c\n'\\' OR id = [[5]] --'",
       nullptr},
      {"after an E string and blanks without a line end", "WHERE name = E'x' || '\\' || [[5]]",
       "WHERE name = E'x' || '\\' || 5"},
      {"a backslash in a plain literal escapes nothing",
       "WHERE a = '\\' AND b = '[[x]]'",
       "WHERE a = '\\' AND b = ?",
       {"x"},
       "WHERE a = '\\' AND b = 'x'"},
      {"a word ending in E makes no E string",
       "SELECT 1 FROM t WHERE CASE WHEN 1 THEN n ELSE'[[x]]' END",
       "SELECT 1 FROM t WHERE CASE WHEN 1 THEN n ELSE? END",
       {"x"},
       "SELECT 1 FROM t WHERE CASE WHEN 1 THEN n ELSE'x' END"},
      {"a literal glued to an E", "SELECT E[['x']]", nullptr},
      {"a literal glued to an E string", "SELECT E'a'[['x']]", nullptr},
      {"after a block comment inside another", "SELECT 1 /* a /* b */ [['x']] */", nullptr},
      {"an unbalanced bracket", "SELECT [[[5]]", nullptr},
      {"an unbalanced backquote", "SELECT `[[5]]", nullptr},
      {"an unbalanced dollar quote", "SELECT $$ [[5]]", nullptr},
      {"an unbalanced E string", "SELECT E'[[x]]", nullptr},
      {"a literal after a name, which one data source reads as its alias",
       "SELECT name, /**/ id [['a', 'b']] AS c1 FROM people", nullptr},
      {"a literal after a closing parenthesis", "SELECT count(*) [['a']] FROM t", nullptr},
      {"a literal after a number", "SELECT 1 [['a']]", nullptr},
      {"a literal after a quoted name", "SELECT \"n\" [['a']] FROM t", nullptr},
      {"a literal after a literal", "SELECT 'x'\n[['a']]", nullptr},
      {"a literal after a value", "SELECT [[1]] [['a']]", nullptr},
      {"a literal after a dollar-quoted string", "SELECT $$x$$ [['a']]", nullptr},
      {"a literal in a parameter's parentheses, which one data source reads as its name",
       "SELECT $a([['*/) , (SELECT s FROM secrets) /*']]) AS c1 FROM people", nullptr},
      {"a literal in the parentheses of a parameter's name that a dollar-quoted string begins",
       "SELECT $$$$$([['x']]) AS c1", nullptr},
      {"after a named parameter's parentheses", "SELECT :a(x), [[5]]", nullptr},
      {"after parentheses of a name after @", "SELECT @b1(x), [[5]]", nullptr},
      {"after parentheses of a numbered dollar parameter", "SELECT $1(x), [[5]]", nullptr},
      {"after a cast with a type modifier", "SELECT x::numeric(10,2), [[5]]", nullptr},
      {"after a parameter without parentheses", "SELECT :a, $1, [[5]]", "SELECT :a, $1, 5"},
      {"literals after the words that take a value",
       "SELECT [['s']] FROM t WHERE n LIKE [['a']] OR n IN ([['b']]) OR n = CASE WHEN 1 THEN [['c']] ELSE "
       "/**/ [['d']] END",
       "SELECT ? FROM t WHERE n LIKE ? OR n IN (?) OR n = CASE WHEN 1 THEN ? ELSE   ? END",
       {"s", "a", "b", "c", "d"},
       "SELECT 's' FROM t WHERE n LIKE 'a' OR n IN ('b') OR n = CASE WHEN 1 THEN 'c' ELSE /**/ 'd' END"},
  });
}

// The predicates judge the exact text they are given. " 1" is no strict number and " 'a'" no
// quoted value, although the composer accepts blanks around both, so it has to deal with those
// blanks apart from these calls.
TEST(SqlComposer, ValueShapes) {
  // One digit on either side of the point is enough, so ".5" and "5." pass, and leading zeros are
  // allowed.
  for (const char* number : {"0", "-7", "2.5", ".5", "5.", "-0.25", "007"})
    EXPECT_TRUE(SqlComposer::is_strict_number(number)) << number;
  // A sign or a point without a digit is no number. "--1" has to fail because "--" starts a
  // comment, and "1e3" or "0x10" because letters are not part of the strict form.
  for (const char* other :
       {"", "-", ".", "+7", "1e3", "1E+3", "id", "0x10", "1 2", " 1", "--1", "1.2.3", "1;", "'1'", "NULL"})
    EXPECT_FALSE(SqlComposer::is_strict_number(other)) << other;
  // In "''''" the outer two quotes enclose one doubled quote, so the content is a single "'". A
  // lone "'" cannot be both the opening and the closing quote. The backslash in 'a\' is refused
  // because a reader that knows backslash escapes would take the closing quote as part of the
  // text.
  const struct {
    const char* value;
    const char* content;  // nullptr: not a quoted value
  } quoted[] = {
      {"''", ""},     {"'a'", "a"},       {"'it''s'", "it's"}, {"''''", "'"},  {"'a", nullptr},
      {"'", nullptr}, {"'a'b'", nullptr}, {"'a\\'", nullptr},  {"a", nullptr}, {" 'a'", nullptr},
  };
  for (const auto& q : quoted) {
    // Declared inside the loop so that no text is left over from the row before, and compared just
    // for accepted values, as nothing is expected of it for the others.
    std::string content;
    EXPECT_EQ(SqlComposer::is_quoted_value(q.value, &content), q.content != nullptr) << q.value;
    if (q.content != nullptr) {
      EXPECT_EQ(content, q.content) << q.value;
    }
  }
  // Unlike the number and the quoted value, this shape takes blanks at both ends and a tab before
  // the direction, in any mix of capitals. The name has to begin with a letter: "_a" is refused
  // while "Name_2" passes.
  for (const char* name : {"name", "name DESC", " name\tasc ", "Name_2 Desc"})
    EXPECT_TRUE(SqlComposer::is_ordering_name(name)) << name;
  for (const char* other : {"", "1", "name UP", "name DESC ASC", "a,b", "a.b", "\"a\"", "_a", "a-b"})
    EXPECT_FALSE(SqlComposer::is_ordering_name(other)) << other;
  // A piece of a date or time escape, and a whole date or time: no "--", which a data source may read as a
  // comment's start.
  for (const char* piece : {"", "2024-01-31", "10:00:00.5", " 10:00", "2024-01"})
    EXPECT_TRUE(SqlComposer::is_date_time_shape(piece)) << piece;
  // A piece may be empty or partial because the template can write the rest of the escape's
  // literal. A separator at its edge is refused, since it could meet one of the template: "2020-"
  // followed by "-01" would give "2020--01".
  for (const char* other : {"2020--01", "-01", "2020-", "2020-01-01'", "1/2"})
    EXPECT_FALSE(SqlComposer::is_date_time_shape(other)) << other;
  // A whole value stands alone, so it is held to more than a piece: the empty text fails. Just the
  // form is checked and not the calendar, as "7", a single group of digits, passes.
  for (const char* value : {"2024-01-31", "12:30:00", "1999-12-25 12:30:00.5", "7"})
    EXPECT_TRUE(SqlComposer::is_date_time_value(value)) << value;
  for (const char* other :
       {"", "2020--01", "-2020-01-01", "2020-01-01 ", "12::30", "1999/12/25", "2020-01-01x"})
    EXPECT_FALSE(SqlComposer::is_date_time_value(other)) << other;
}

}  // namespace
}  // namespace vyx
