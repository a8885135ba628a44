// Golden tables of the checker: template code, the report it must give and the scan's verdict. The parser's
// name messages go to a stream of the test's own, so that tests can read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "checker/checker.h"
#include "runtime/strings.h"
#include "template/parser.h"

namespace vyx::test {

struct GoldenRow {
  const char* name;
  std::string code;
  std::string report;
  int verdict = 1;
};

struct CheckOutcome {
  std::string report;
  int verdict = 0;
};

inline CheckOutcome check_code(std::string_view code, CheckProfile profile = CheckProfile::kServer) {
  CheckOutcome out;
  CheckerContext checker([&out](std::string_view text) { out.report += text; });
  checker.profile = profile;
  out.verdict = check_template_text(checker, code);
  return out;
}

// Whether the command-line checker gives the server's report for this code: it checks the print, mail,
// print table, location and cookie tags otherwise, refuses subscripts, keeps a carriage return in the token
// after it and tests an expression after "<".
inline bool lint_reports_alike(std::string_view code) {
  for (std::string_view differs :
       {"vyxprint", "vyxmail", "vyxlocation", "vyxcookie", "[", "\r", "<#", "< #"}) {
    if (find_nocase(code, differs) != std::string_view::npos) return false;
  }
  return true;
}

// Catches what the parser prints about unknown function names while it lives.
class ParserMessages {
 public:
  ParserMessages() : stream_(std::tmpfile()) { set_parser_message_stream(stream_); }
  ~ParserMessages() {
    set_parser_message_stream(nullptr);
    if (stream_ != nullptr) std::fclose(stream_);
  }
  ParserMessages(const ParserMessages&) = delete;
  ParserMessages& operator=(const ParserMessages&) = delete;

  std::string text() const {
    std::string out;
    if (stream_ == nullptr) return out;
    std::fflush(stream_);
    std::rewind(stream_);
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stream_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* stream_;
};

// The rows under the server's profile; under the command-line checker's, the rows it reports alike, and
// returns how many those were.
template <std::size_t N>
std::size_t expect_golden(const GoldenRow (&rows)[N], CheckProfile profile = CheckProfile::kServer) {
  const ParserMessages quiet;
  std::size_t checked = 0;
  for (const GoldenRow& row : rows) {
    if (profile == CheckProfile::kLint && !lint_reports_alike(row.code)) continue;
    ++checked;
    const CheckOutcome got = check_code(row.code, profile);
    EXPECT_EQ(got.report, row.report) << row.name;
    EXPECT_EQ(got.verdict, row.verdict) << row.name;
  }
  return checked;
}

}  // namespace vyx::test
