// Test fixture of the template tests: a request with its reply held in chunks, request data set directly,
// and a program directory of its own (configuration, message file, log).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "template/builtins.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() {
    ctx.channel.buffering = 1;
    register_core_builtins();
    load_config("");
  }

  // doruze.ini with a trace log in the test's directory, plus `more`.
  void load_config(std::string_view more) {
    dir.write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + dir.path() + "\n" + std::string(more));
    ::chmod(dir.file("doruze.ini").c_str(), 0600);
    config_set_program_dir(dir.path());
    config_load(true);
  }
  // Replaces vyx_msg.ini and loads the configuration again, which reads it.
  void messages(std::string_view ini) {
    dir.write("vyx_msg.ini", ini);
    config_load(false);
  }
  std::string log() const { return dir.read("vyx.log"); }

  std::string output() const {
    std::string out;
    for (const OutputChunk& c : ctx.channel.chunks()) out += c.view();
    return out;
  }

  void add_url(std::string name, std::string value) {
    ReplyChannel& r = ctx.channel;
    for (int32_t i = r.var_count; i > r.url_count; --i) r.vars[static_cast<std::size_t>(i)] = r.vars[i - 1];
    r.vars[static_cast<std::size_t>(r.url_count)] = NameValue{std::move(name), std::move(value)};
    ++r.url_count;
    ++r.var_count;
  }
  void add_form(std::string name, std::string value) {
    ReplyChannel& r = ctx.channel;
    r.vars[static_cast<std::size_t>(r.var_count++)] = NameValue{std::move(name), std::move(value)};
  }
  void add_cookie(std::string name, std::string value) {
    ReplyChannel& r = ctx.channel;
    r.cookies[static_cast<std::size_t>(r.cookie_count++)] = NameValue{std::move(name), std::move(value)};
  }

  // The value of an expression, or "<fail>" for -1 and "<0>" for 0.
  std::string eval(std::string_view exp, RowView row = {}) {
    std::string out;
    const int r = compute_exp(ctx, exp, out, kValueBufferSize, row);
    return r == 1 ? out : r == -1 ? "<fail>" : "<0>";
  }

  // Runs template text in the test's request, as the runner runs a template file.
  int run(std::string_view text) {
    Lexer lexer;
    return run_template_text(ctx, lexer, text, 1);
  }

  // The code of the error page written since the last call, or "" for none.
  std::string page_code() {
    const std::string out = output();
    const std::string since = out.substr(pages_seen_);
    pages_seen_ = out.size();
    const std::size_t at = since.find("Error Code = ");
    return at == std::string::npos ? "" : since.substr(at + 13, 5);
  }

  TempDir dir;
  RequestContext ctx;

 private:
  std::size_t pages_seen_ = 0;
};

}  // namespace vyx::test
