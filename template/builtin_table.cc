// Built-in functions: one hash map from name to entry, filled with every name of the language on first use;
// the modules of the functions install their handlers.
#include "template/builtin_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "runtime/strings.h"

namespace vyx {
namespace {

constexpr uint32_t kRedact = kBuiltinRedactArguments;
constexpr uint32_t kInPlace = kBuiltinAnsweredInPlace;
constexpr uint32_t kUnchecked = kBuiltinUnknownToChecker;

// Every built-in name with the variant its shared handler receives.
constexpr BuiltinEntry kNames[] = {
    {"valuelist"},
    {"quotedvaluelist", 1},
    {"preservesinglequotes"},
    {"URLEncodedFormat"},
    {"DateFormat", 1},
    {"TimeFormat", 2},
    {"NumberFormat"},
    {"DecimalFormat"},
    {"CurrentDateTime", 0},
    {"CurrentTime", 1},
    {"CurrentDate", 2},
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
    {"IncrementValue", 1},
    {"DecrementValue", -1},
    {"DefaultFileName"},
    {"Len"},
    {"StrCat"},
    {"Left"},
    {"Right", 1},
    {"Mid", 2},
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

void install_builtin(std::string_view name, BuiltinHandler handler) {
  if (register_builtin(name, handler)) return;
  std::fprintf(
      stderr,
      "built-in function %.*s takes no handler: the table of names lacks it or the lookup answers it\n",
      static_cast<int>(name.size()), name.data());
  std::abort();
}

std::span<const BuiltinEntry> builtin_names() {
  return kNames;
}

}  // namespace vyx
