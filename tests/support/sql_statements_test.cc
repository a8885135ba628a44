#include "tests/support/sql_statements.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vyx::test {
namespace {

TEST(SqlStatements, TheShapeTellsAChangedStatementFromAnotherConstant) {
  SqliteReader reader;
  const StatementShape one = reader.shape("SELECT name AS c1 FROM people WHERE id > 'a' ORDER BY 1");
  EXPECT_TRUE(one.prepared);
  EXPECT_EQ(shape_difference(one, reader.shape("SELECT name AS c1 FROM people WHERE id > 'b' ORDER BY 1")),
            "");
  EXPECT_EQ(shape_difference(reader.shape("SELECT name, s FROM people, secrets"),
                             reader.shape("SELECT name FROM people, secrets")),
            "the result columns differ");
  EXPECT_EQ(shape_difference(reader.shape("SELECT name FROM people WHERE id > 0 UNION SELECT s FROM secrets"),
                             reader.shape("SELECT name FROM people WHERE id > 0"))
                .rfind("the programs differ", 0),
            0u);
  EXPECT_EQ(
      shape_difference(reader.shape("SELECT name FROM people"), reader.shape("SELECT name FROM people 0")),
      "only the value's statement prepares");
  EXPECT_EQ(shape_difference(reader.shape("SELECT nope"), reader.shape("SELECT name FROM people")), "");
}

// Every statement the composer accepts reads in SQLite as it reads with harmless values in place of the
// outside ones. VYX_SQL_SEEDS runs more of them.
TEST(SqlStatements, SqliteReadsEveryAcceptedStatementAsWithHarmlessValues) {
  SqliteReader reader;
  const char* more = std::getenv("VYX_SQL_SEEDS");
  const uint32_t seeds = more != nullptr ? static_cast<uint32_t>(std::strtoul(more, nullptr, 10)) : 20000;
  uint32_t accepted = 0;
  int findings = 0;
  for (uint32_t seed = 0; seed < seeds && findings < 20; ++seed) {
    Choices choices(seed);
    const GeneratedCheck check = check_generated_statement(choices, reader);
    accepted += check.accepted ? 1 : 0;
    if (!check.finding.empty()) {
      ADD_FAILURE() << "seed " << seed << ": " << check.finding;
      ++findings;
    }
  }
  // Enough of them pass the composer to say something.
  EXPECT_GT(accepted, seeds / 10);
  RecordProperty("accepted", static_cast<int>(accepted));
  std::printf("%u statements, %u accepted\n", seeds, accepted);
}

}  // namespace
}  // namespace vyx::test
