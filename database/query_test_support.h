// Test helpers of the query and print suites: a SQLite data source with the database tags registered, and a
// template run in a request whose reply is read back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/register.h"
#include "database/test_request.h"
#include "runtime/layer_seams.h"
#include "runtime/request_context.h"
#include "template/lexer.h"
#include "template/runner.h"

namespace vyx::test {

// Installs the tags and the database layer's seams; error pages stay marked (install_test_hooks).
inline void install_database_tags() {
  register_database_tags();
  LayerSeams seams = layer_seams();
  add_database_seams(seams);
  install_layer_seams(seams);
}

// Runs a template text in the request; the template's "DS" stands for the data source.
struct TemplateRun {
  int result = 0;
  std::string reply;
};

inline std::string with_source(std::string_view tmpl, const std::string& dsn) {
  std::string text(tmpl);
  for (std::size_t at = text.find("DS"); at != std::string::npos; at = text.find("DS", at + dsn.size()))
    text.replace(at, 2, dsn);
  return text;
}

inline TemplateRun run_template(TestRequest& req, std::string_view tmpl, const std::string& dsn) {
  const std::string text = with_source(tmpl, dsn);
  Lexer lexer;
  TemplateRun run;
  run.result = run_template_text(req.ctx, lexer, text, 1);
  run.reply = req.reply();
  return run;
}

inline void add_url(RequestContext& ctx, std::string name, std::string value) {
  ReplyChannel& r = ctx.channel;
  r.vars[static_cast<std::size_t>(r.var_count++)] = NameValue{std::move(name), std::move(value)};
  ++r.url_count;
}

// A case of a table: the template, its reply and the rows of t committed afterwards ("id|name").
struct Case {
  const char* name;
  const char* tmpl;
  const char* reply;
  std::vector<std::string> committed;
};

class QuerySourceTest : public SqliteSourceTest {
 protected:
  void SetUp() override {
    SqliteSourceTest::SetUp();
    install_database_tags();
  }
  TemplateRun run(std::string_view tmpl) {
    TestRequest req;
    return run_template(req, tmpl, dsn_);
  }
  std::vector<std::string> rows(const std::string& sql) { return direct_->rows(sql); }

  // Each case in a request of its own, after reset(); the committed rows read through a separate connection.
  void run_cases(const std::vector<Case>& cases, const std::function<void()>& reset) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      reset();
      EXPECT_EQ(run(c.tmpl).reply, c.reply);
      EXPECT_EQ(rows("SELECT id, name FROM t ORDER BY id"), c.committed);
    }
  }
};

}  // namespace vyx::test
