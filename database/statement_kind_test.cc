#include "database/statement_kind.h"

#include <gtest/gtest.h>

namespace vyx {
namespace {

constexpr SqlKindSet S = kSelectBit;
constexpr SqlKindSet I = kind_bit(SQL_KIND_INSERT);
constexpr SqlKindSet U = kind_bit(SQL_KIND_UPDATE);
constexpr SqlKindSet D = kind_bit(SQL_KIND_DELETE);
constexpr SqlKindSet O = kind_bit(SQL_KIND_OTHER);

struct Case {
  const char* sql;
  SqlKindSet kinds;
};

TEST(StatementKinds, WholeKeywordsOutsideLiteralsAndComments) {
  const Case cases[] = {
      {"SELECT * FROM t", S},
      {"select last_update, inserted_on, deleted FROM t", S},  // parts of names do not count
      {"UPDATE t SET a = 1", U},
      {"Delete From t", D},
      {"INSERT INTO t VALUES (1)", I},
      {"INSERT INTO t SELECT * FROM u", I},
      {"SELECT * FROM t FOR UPDATE", U},
      {"CREATE TABLE t (a INT)", O},
      {"{call proc(1)}", O},
      {"", O},
      {"   ", O},
      {"SELECT 'delete me; update' FROM t", S},
      {"SELECT 'it''s; DELETE FROM t' FROM t", S},
      {"SELECT \"update\" FROM t", S},
      {"SELECT 1 -- DELETE FROM t", S},
      {"SELECT 1 /* ; DELETE FROM t */", S},
      {"SELECT 1; DELETE FROM t", S | D},
      {"SELECT 1;DELETE FROM t;", S | D},
      {"SELECT 1;; ;", S},
      {"UPDATE t SET a = 1; INSERT INTO t VALUES (2); CALL p()", U | I | O},
      {"SELECT 1; -- only a comment", S},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_kinds(c.sql), c.kinds) << c.sql;
  // Asked again, each text gives its kept kinds: the same.
  for (const Case& c : cases) EXPECT_EQ(statement_kinds(c.sql), c.kinds) << "again: " << c.sql;
}

// Texts that one family of drivers reads differently from another: whatever any of them would run counts.
TEST(StatementKinds, NoQuotingTrickHidesAStatement) {
  const char* hidden[] = {
      "SELECT 'a\\'; DELETE FROM t; --'",             // backslash escapes a quote in some drivers
      "SELECT 'a\\''; DELETE FROM t; --'",            // ... and not in others
      "SELECT E'\\''; DELETE FROM t; --'",            // escape strings
      "SELECT $$ ' $$; DELETE FROM t; -- '",          // dollar quoting
      "SELECT $q$ ' $q$; DELETE FROM t; -- '",        // tagged dollar quoting
      "SELECT 1 /* /* */ ' */; DELETE FROM t; -- '",  // nested comments
      "SELECT 1 /* /* */; DELETE FROM t; /* */",      // not nested
      "SELECT [ ' ]; DELETE FROM t; -- '",            // bracketed names
      "SELECT ` ' `; DELETE FROM t; -- '",            // backticked names
      "SELECT 1 # ' \n; DELETE FROM t; -- '",         // hash comments
      "SELECT \"a\\\"; DELETE FROM t; --\"",          // backslash in double quotes
  };
  for (const char* sql : hidden) EXPECT_TRUE(statement_kinds(sql) & D) << sql;
}

// A ";" that any reading finds outside literals and comments ends a statement; one inside them in every
// reading does not; after a literal or comment that never ends, the rest is in doubt.
TEST(StatementKinds, StatementEndsInAnyReading) {
  const struct {
    const char* sql;
    bool ends;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 'a;b' FROM t", false},
      {"SELECT 1 -- ;", false},
      {"SELECT 1 /* ; */", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT 1;", true},
      {"SELECT 'a\\'; SELECT 2 --'", true},  // a backslash escapes the quote in one reading
      {"SELECT 1 /* /* */ ; */", true},      // comments nest in one reading
      {"SELECT 'open; SELECT 2", true},      // a literal that never ends
      {"SELECT 1 /* open; SELECT 2", true},  // a comment that never ends
      {"SELECT $q$ open; SELECT 2", true},   // a dollar-quoted string that never ends
  };
  for (const auto& c : cases) EXPECT_EQ(holds_statement_end(c.sql), c.ends) << c.sql;
}

TEST(StatementKind, FirstKindThatIsNotASelect) {
  int32_t kind = 0;
  EXPECT_EQ(statement_kind("SELECT a FROM t; SELECT b FROM u", kind), 0);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(statement_kind("SELECT 1; DELETE FROM t", kind), 1);
  EXPECT_EQ(kind, SQL_KIND_DELETE);
  EXPECT_EQ(statement_kind("UPDATE t SET a=1", kind), 1);
  EXPECT_EQ(kind, SQL_KIND_UPDATE);
  EXPECT_EQ(statement_kind("DROP TABLE t", kind), 1);
  EXPECT_EQ(kind, SQL_KIND_OTHER);
}

}  // namespace
}  // namespace vyx
