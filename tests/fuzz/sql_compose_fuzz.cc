// Fuzz target for the SQL composer: the input chooses a statement of template text in every quoting form
// with hostile outside values; each statement the composer accepts must read in SQLite as it reads with
// harmless values in their place.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "tests/support/sql_statements.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vyx::test::SqliteReader reader;
  vyx::test::Choices choices(std::string_view(reinterpret_cast<const char*>(data), size));
  const vyx::test::GeneratedCheck check = vyx::test::check_generated_statement(choices, reader);
  if (!check.finding.empty()) {
    std::fprintf(stderr, "%s\n", check.finding.c_str());
    __builtin_trap();
  }
  return 0;
}
