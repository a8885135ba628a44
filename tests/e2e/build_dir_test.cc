// The end-to-end binary run without VYX_BUILD_DIR: it says what is missing and passes no test, instead of
// failing each test on a path made from nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/http_server.h"

namespace vyx::test {
namespace {

// The child's output for a failure message, without the brackets of its result lines, which ctest would
// take for this test's own.
std::string shown(std::string text) {
  std::replace(text.begin(), text.end(), '[', '(');
  return text;
}

TEST(BuildDirTest, WithoutTheBuildFolderTheTestsSaySoAndPassNone) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {{"unset", {"env", "-u", "VYX_BUILD_DIR"}}, {"empty", {"env", "VYX_BUILD_DIR="}}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.env;
    argv.insert(argv.end(), {self, "--gtest_filter=RelayProgramTest.*:VyxLint*"});
    const ProgramOutput r = run_captured(argv);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << shown(r.out + r.err);
    EXPECT_NE(r.out.find("VYX_BUILD_DIR is not set"), std::string::npos) << c.name << "\n" << shown(r.out);
    EXPECT_EQ(r.out.find("[       OK ]"), std::string::npos) << c.name << "\n" << shown(r.out);
  }
}

}  // namespace
}  // namespace vyx::test
