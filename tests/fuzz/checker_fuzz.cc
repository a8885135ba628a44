// Fuzz target for the template syntax checker: the input is scanned as template code with every message
// written to a report in memory. The scan must end, keep its nesting balanced and never write a source line
// longer than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "checker/checker.h"
#include "template/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* const parser_messages = [] {
    std::FILE* f = std::fopen("/dev/null", "w");
    vyx::set_parser_message_stream(f);
    return f;
  }();
  (void)parser_messages;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t report_size = 0;
  std::size_t longest = 0;
  vyx::CheckerContext checker([&](std::string_view piece) {
    report_size += piece.size();
    if (piece.size() > longest) longest = piece.size();
  });
  const int verdict = vyx::check_template_text(checker, text);
  if (verdict != 0 && verdict != 1) __builtin_trap();
  if (checker.depth != 0) __builtin_trap();
  if (longest > 4095) __builtin_trap();  // a source line at most, or a message with two cut tokens
  (void)report_size;
  return 0;
}
