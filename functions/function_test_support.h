// Test fixture of the built-in functions: a real request (template test fixture) with every handler
// registered, and tables of named cases run through compute_exp.
#pragma once

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "functions/register.h"
#include "template/template_test_support.h"

namespace vyx::test {

// An expression and its value; "<fail>" when the evaluation fails.
struct FunctionCase {
  const char* name;
  const char* exp;
  const char* value;
};

class FunctionTest : public TemplateTest {
 protected:
  FunctionTest() { register_builtin_functions(); }

  void expect_values(std::span<const FunctionCase> cases) {
    for (const FunctionCase& c : cases) EXPECT_EQ(eval(c.exp), c.value) << c.name << ": " << c.exp;
  }
};

}  // namespace vyx::test
