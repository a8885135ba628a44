// Fuzz target for the evaluator and the expansion: the input's first line sets a few request values (URL,
// form, cookie, template variable), the rest is evaluated as an expression and expanded in plain and SQL
// mode. No input may crash them or leave the request's scopes open.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/request_context.h"
#include "template/builtins.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/variables.h"

namespace {

void set_request_values(vyx::RequestContext& ctx, std::string_view line) {
  vyx::ReplyChannel& r = ctx.channel;
  r.vars[0] = vyx::NameValue{"u", std::string(line)};
  r.url_count = 1;
  r.vars[1] = vyx::NameValue{"f", std::string(line.substr(line.size() / 2))};
  r.var_count = 2;
  r.cookies[0] = vyx::NameValue{"c", std::string(line.substr(0, line.size() / 2))};
  r.cookie_count = 1;
  vyx::set_variable(ctx, "v", line, 0);
  vyx::set_variable(ctx, "n", "12", 3);
  vyx::set_variable(ctx, "w", line, 1, vyx::ValueMarks{true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (vyx::register_core_builtins(), true);
  (void)registered;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view line = eol == std::string_view::npos ? std::string_view() : input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);

  vyx::RequestContext ctx;
  ctx.channel.buffering = 1;
  set_request_values(ctx, line);

  std::string out;
  vyx::compute_exp(ctx, body, out, vyx::kValueBufferSize);
  vyx::compute_exp(ctx, "#" + std::string(body) + "#", out, vyx::kValueBufferSize);
  for (vyx::ExpandMode mode : {vyx::ExpandMode::kPlain, vyx::ExpandMode::kSql}) {
    std::string text(body);
    vyx::SqlParameters params;
    vyx::expand_expressions(ctx, mode, text, vyx::kExpandLimit, {}, &params);
  }
  const vyx::EvalScopes& scopes = vyx::eval_scopes(ctx);
  if (ctx.nesting != 0 || scopes.redaction != 0 || !scopes.pages.empty() || !scopes.call_arg_marks.empty())
    __builtin_trap();
  return 0;
}
