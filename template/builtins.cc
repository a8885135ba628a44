// Built-in functions: one hash map from name to entry, filled with every name of the language at start-up;
// the modules of the functions install their handlers. Also the argument reader that all handlers share.
#include "template/builtins.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/lexer.h"
#include "template/numbers.h"
#include "template/request_scopes.h"

namespace vyx {
namespace {

constexpr uint32_t kRedact = kBuiltinRedactArguments;
constexpr uint32_t kInPlace = kBuiltinAnsweredInPlace;
constexpr uint32_t kUnchecked = kBuiltinUnknownToChecker;

// Every built-in name with the variant its shared handler receives.
constexpr BuiltinEntry kNames[] = {
    {"valuelist"},
    {"quotedvaluelist"},
    {"preservesinglequotes", 0, kBuiltinTemplateOrigin},
    {"URLEncodedFormat"},
    {"DateFormat", 1},
    {"TimeFormat", 2},
    {"NumberFormat"},
    {"DecimalFormat"},
    {"CurrentDateTime"},
    {"CurrentTime"},
    {"CurrentDate"},
    {"Rnd"},
    {"DollarFormat"},
    {"YesNoFormat", 1},
    {"StripCR"},
    {"StrReplace"},
    {"Format"},
    {"ParagraphFormat"},
    {"HTMLCodeFormat", 1},
    {"HTMLEditFormat", 0},
    {"ParameterExists"},
    {"IncrementValue"},
    {"DecrementValue"},
    {"DefaultFileName"},
    {"Len", 0, 0, builtin_len},
    {"StrCat"},
    {"Left"},
    {"Right"},
    {"Mid"},
    {"InStr"},
    {"LCase", 1},
    {"UCase", 0},
    {"Asc"},
    {"Chr"},
    {"Abs"},
    {"Int"},
    {"IsNumeric"},
    {"IsDate"},
    {"DateDiff"},
    {"WeekDay", 0, kUnchecked},
    {"LTrim", 1},
    {"RTrim", 2},
    {"Trim", 0},
    {"ArrayCount"},
    {"Escape", 0, kUnchecked},
    {"VyxIniGet", 0, kRedact},
    {"VyxGetConnection", 0, kInPlace | kUnchecked},
    {"VyxIniRefresh", 0, kRedact},
    {"UploadFile", 0, kUnchecked},
    {"ValidateCC", 0, kRedact},
    {"DecodeCC", 0, kRedact},
    {"GetTempFileName", 0, kInPlace},
    {"CurrentPath", 0, kInPlace},
};

constexpr bool redacts(const BuiltinEntry& e) {
  return (e.flags & kBuiltinRedactArguments) != 0;
}

// The names whose arguments never reach the log, in table order.
constexpr auto kRedactedNames = [] {
  std::array<std::string_view, std::ranges::count_if(kNames, redacts)> names{};
  std::size_t i = 0;
  for (const BuiltinEntry& e : kNames) {
    if (redacts(e)) names[i++] = e.name;
  }
  return names;
}();

using Registry = std::unordered_map<std::string_view, BuiltinEntry, NocaseHash, NocaseEqual>;

Registry& registry() {
  static Registry map = [] {
    Registry m;
    for (const BuiltinEntry& e : kNames) m.emplace(e.name, e);
    return m;
  }();
  return map;
}

}  // namespace

const BuiltinEntry* find_builtin(std::string_view name) {
  const Registry& map = registry();
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

std::string_view redacted_call_in(std::string_view text) {
  for (std::string_view name : kRedactedNames) {
    if (find_nocase(text, name) != std::string_view::npos) return name;
  }
  return {};
}

bool register_builtin(std::string_view name, BuiltinHandler handler) {
  Registry& map = registry();
  const auto it = map.find(name);
  if (it == map.end() || (it->second.flags & kBuiltinAnsweredInPlace) != 0) return false;
  it->second.handler = handler;
  return true;
}

bool read_call_open(Lexer& lexer, std::string_view call) {
  std::string token;
  read_token(lexer, call, token);
  read_token(lexer, call, token);
  return token == "(";
}

void strip_outer_quotes(std::string& value) {
  if (is_quoted(value)) strip_delimiters(value, '"');
}

int read_call_argument(RequestContext& ctx, Lexer& lexer, std::string_view call, std::string& argument,
                       std::size_t size, RowView row) {
  std::string collected = "#";
  std::string token;
  int result = 0;
  for (int depth = 0; result == 0;) {
    if (read_value_token(lexer, call, true, token) == TOKEN_END) return 0;
    if (token == "," && depth == 0) {
      result = 1;
    } else if (token == ")" && --depth < 0) {
      result = 2;
    } else {
      if (token == "(") ++depth;
      collected += token;
    }
  }
  const std::string_view body = std::string_view(collected).substr(1);
  if (is_constant(body)) {
    argument.assign(body.substr(0, size > 0 ? size - 1 : 0));
    if (is_quoted(body)) {
      argument.assign(body.substr(1, body.size() - 2));
      if (size > 0 && argument.size() > size - 1) argument.resize(size - 1);
    }
    return result;
  }
  collected.push_back('#');
  bool client = false;
  const int computed = compute_exp(ctx, collected, argument, size, row, &client);
  if (computed == -1) return 0;
  if (computed == 0) argument.assign(collected, 0, size > 0 ? size - 1 : 0);
  note_argument_origin(ctx, client);
  return result;
}

int builtin_len(RequestContext& ctx, std::string& call, std::size_t size, RowView row, int /*variant*/) {
  Lexer lexer;
  if (!read_call_open(lexer, call)) return 0;
  std::string text;
  if (read_call_argument(ctx, lexer, call, text, 8192, row) == 0) return 0;
  strip_outer_quotes(text);
  call = format_int(static_cast<int32_t>(text.size()));
  if (size > 0 && call.size() > size - 1) call.resize(size - 1);
  return 1;
}

}  // namespace vyx
