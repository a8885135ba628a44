// Error pages: each piece comes from the message file when it is there (expanded and collapsed) and from the
// defaults below when it is not. The file's texts are those the configuration read with its last load. The
// values of a piece's expressions are shown as text: a name the client sent (the template's, say) never
// becomes markup of the page.
#include "template/error_page.h"

#include <string>

#include "platform/ini.h"
#include "runtime/config.h"
#include "runtime/layer_seams.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "template/expand.h"
#include "template/request_scopes.h"

namespace vyx {
namespace {

constexpr std::string_view kSection = "ErrorMsg";
constexpr std::size_t kMessageSize = 512;
constexpr std::size_t kPieceSize = 2048;

struct Piece {
  std::string_view key;
  std::string_view fallback;
};
constexpr Piece kHeader = {
    "00000header",
    "<HR><H2> Vyx&#153 Encountered Error(s) While Processing Request </H2><TABLE BORDER><TR><TD>\n"};
constexpr Piece kMessageCaption = {"00000c", "<h3>Error Message:</h3><p>\n"};
constexpr Piece kExplanationCaption = {"00000e", "<h3>Explanation:</h3><p>\n"};
constexpr Piece kTroubleshootingCaption = {"00000t", "<h3>Troubleshooting Information:</h3><p>\n"};
constexpr std::string_view kFooterKey = "00000footer";

std::string default_footer() {
  std::string footer = "\n</TD></TR></TABLE> Please inform the <A HREF=\"mailto:";
  footer += kErrorFooterMailAddress;
  footer += "\">site administrator</A> \n";
  footer +=
      "that this error has occurred (be sure to include the contents of this page in your message to the "
      "administrator). <HR>\n";
  return footer;
}

std::string read_value(const IniFile& file, std::string_view key, std::size_t size) {
  std::string value = file.get(kSection, key);
  if (value.size() > size - 1) value.resize(size - 1);
  return value;
}

// Clears var_exist_check for the page and restores it on every path.
class VarCheckOff {
 public:
  explicit VarCheckOff(InterpreterContext& ctx) : ctx_(ctx), saved_(ctx.var_exist_check) {
    ctx_.var_exist_check = 0;
  }
  ~VarCheckOff() { ctx_.var_exist_check = saved_; }
  VarCheckOff(const VarCheckOff&) = delete;
  VarCheckOff& operator=(const VarCheckOff&) = delete;

 private:
  InterpreterContext& ctx_;
  uint8_t saved_;
};

class PageWriter {
 public:
  PageWriter(RequestContext& ctx, const IniFile& file) : ctx_(ctx), file_(file) {}

  // Expands a text of the file and collapses its doubled marks; false when an expression fails.
  bool prepare(std::string& text, std::size_t size) {
    if (!expand_expressions_as_text(ctx_, text, size)) return false;
    collapse_doubled_chars(text);
    return true;
  }

  // A piece from the file (prepared) or its default (as it stands).
  bool write_piece(const Piece& piece) {
    std::string text = read_value(file_, piece.key, kPieceSize);
    if (text.empty()) {
      ctx_.channel.reply_write(piece.fallback);
      return true;
    }
    if (!prepare(text, kPieceSize)) return false;
    ctx_.channel.reply_write(text);
    return true;
  }

  bool write_footer() {
    std::string text = read_value(file_, kFooterKey, kPieceSize);
    if (text.empty()) {
      ctx_.channel.reply_write(default_footer());
      return true;
    }
    if (!prepare(text, kPieceSize)) return false;
    ctx_.channel.reply_write(text);
    return true;
  }

 private:
  RequestContext& ctx_;
  const IniFile& file_;
};

int write_page(RequestContext& ctx, std::string_view code) {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  if (config->program_dir.empty()) return 0;
  // Texts that could not be read: the page is the default frame around its code alone.
  static const IniFile kNoTexts;
  const IniFile& file = config->messages ? *config->messages : kNoTexts;
  const std::string key(code);
  std::string message = read_value(file, key + "c", kMessageSize);
  if (message.empty() && config->messages) return 0;

  const VarCheckOff check_off(ctx);
  PageWriter page(ctx, file);
  if (!page.prepare(message, kMessageSize)) return 0;
  if (!page.write_piece(kHeader) || !page.write_piece(kMessageCaption)) return 0;
  std::string line = "Error Code = ";
  line += code;
  if (!message.empty()) {
    line += ": ";
    line += message;
  }
  ctx.channel.reply_write(line);
  if (!page.write_piece(kExplanationCaption)) return 0;
  std::string explanation = read_value(file, key + "e", kPieceSize);
  std::string troubleshooting = read_value(file, key + "t", kPieceSize);
  if (!expand_expressions_as_text(ctx, explanation, kPieceSize) ||
      !expand_expressions_as_text(ctx, troubleshooting, kPieceSize))
    return 0;
  collapse_doubled_chars(explanation);
  ctx.channel.reply_write(explanation);
  if (!page.write_piece(kTroubleshootingCaption)) return 0;
  collapse_doubled_chars(troubleshooting);
  ctx.channel.reply_write(troubleshooting);
  if (!page.write_footer()) return 0;
  return 1;
}

void send_error_mail(RequestContext& ctx, std::string_view code) {
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  if (!config->log_send_email || !config->admin_email || config->admin_email->empty()) return;
  if (const auto send = layer_seams().send_error_mail) send(ctx.thread_id, *config->admin_email, code);
}

}  // namespace

int write_error_page(RequestContext& ctx, std::string_view code) {
  // A piece whose expression fails writes a page of its own; a page of the same code inside it would repeat
  // without end.
  const PageClaim claim(ctx, code);
  if (!claim.claimed()) return 0;
  if (!write_page(ctx, code)) return 0;
  send_error_mail(ctx, code);
  return 1;
}

}  // namespace vyx
