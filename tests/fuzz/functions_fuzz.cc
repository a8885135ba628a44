// Built-in functions over outside text: the first line of the input is a form value, the rest a URL value,
// and each function that reads its argument's text is called with them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "functions/register.h"
#include "platform/locks.h"
#include "runtime/request_context.h"
#include "template/evaluate.h"

namespace {

constexpr const char* kCalls[] = {
    "#Format(f, g)#",
    "#Format(f)#",
    "#NumberFormat(f)#",
    "#DecimalFormat(f)#",
    "#DollarFormat(f)#",
    "#YesNoFormat(f)#",
    "#IsDate(f)#",
    "#DateFormat(f)#",
    "#TimeFormat(f)#",
    "#DateDiff(g, f, f)#",
    "#WeekDay(f)#",
    "#Left(f, g)#",
    "#Right(f, g)#",
    "#Mid(f, g, g)#",
    "#InStr(f, g, 1)#",
    "#StrReplace(f, g, f)#",
    "#Int(f)#",
    "#Abs(f)#",
    "#Chr(f)#",
    "#Asc(f)#",
    "#Trim(f)#",
    "#UCase(f)#",
    "#StripCR(f)#",
    "#HTMLEditFormat(f)#",
    "#HTMLCodeFormat(f)#",
    "#URLEncodedFormat(f)#",
    "#ParagraphFormat(f)#",
    "#ValidateCC(f)#",
    "#DecodeCC(f, ##ok##)#",
    "#Rnd(f)#",
    "#IncrementValue(f)#",
    "#IsNumeric(f)#",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression runs the two set-up calls in this order on the first input; the static
  // keeps later inputs in the same process from repeating them.
  static const bool ready = (vyx::init_process_locks(), vyx::register_builtin_functions(), true);
  (void)ready;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Input "12\nab" gives f the text 12 and g the text ab. Without a line break g is empty and f
  // takes the whole input, because a substr of length npos runs to the end.
  const std::size_t eol = input.find('\n');
  vyx::RequestContext ctx;
  ctx.channel.buffering = 1;
  vyx::ReplyChannel& r = ctx.channel;
  r.vars[0] = vyx::NameValue{"g", std::string(eol == std::string_view::npos ? "" : input.substr(eol + 1))};
  r.url_count = 1;
  r.vars[1] = vyx::NameValue{"f", std::string(input.substr(0, eol))};
  r.var_count = 2;
  std::string out;
  for (const char* call : kCalls) {
    // The calls share one context and one output string. Only a result of 1 has its length
    // checked: it must stay below kValueBufferSize, so text of exactly that size traps too.
    if (vyx::compute_exp(ctx, call, out, vyx::kValueBufferSize) == 1 && out.size() >= vyx::kValueBufferSize)
      __builtin_trap();
  }
  return 0;
}
