// The registration of the built-in functions: every name of the language gets a handler, and a row with a
// name the table lacks stops the start instead of leaving a function without its handler.
#include "functions/register.h"

#include <gtest/gtest.h>

#include "functions/call_reader.h"
#include "template/builtin_table.h"

namespace vyx {
namespace {

int no_value(RequestContext&, std::string&, std::size_t, RowView, int) {
  return 0;
}

TEST(RegisterBuiltinFunctions, EveryNameHasAHandlerOrIsAnsweredByTheLookup) {
  register_builtin_functions();
  for (const BuiltinEntry& name : builtin_names()) {
    const BuiltinEntry* entry = find_builtin(name.name);
    ASSERT_NE(entry, nullptr) << name.name;
    EXPECT_TRUE(entry->handler != nullptr || (entry->flags & kBuiltinAnsweredInPlace) != 0) << name.name;
  }
}

TEST(RegisterBuiltinFunctionsDeathTest, ANameMissingFromTheTableStopsTheStart) {
  static constexpr HandlerRow kRows[] = {{"Len", no_value}, {"IncrementValu", no_value}};
  EXPECT_DEATH(register_handlers(kRows), "built-in function IncrementValu takes no handler");
}

TEST(RegisterBuiltinFunctionsDeathTest, ANameTheLookupAnswersItselfStopsTheStart) {
  static constexpr HandlerRow kRows[] = {{"CurrentPath", no_value}};
  EXPECT_DEATH(register_handlers(kRows), "built-in function CurrentPath takes no handler");
}

}  // namespace
}  // namespace vyx
