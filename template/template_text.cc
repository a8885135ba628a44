// A template's text without a request: the file read in text mode, and its comments removed.
#include "template/template_text.h"

#include <sys/stat.h>

#include "platform/file.h"
#include "runtime/strings.h"
#include "template/lexer.h"

namespace vyx {
namespace {

// Tags whose header lines are only known once the template has run.
bool holds_reply(std::string_view tag) {
  return equals_nocase(tag, "vyxinclude") || equals_nocase(tag, "vyxlocation") ||
         equals_nocase(tag, "vyxcookie");
}

// Skips a comment up to the ">" that follows two or more "-" tokens; false when the text ends first.
bool skip_comment(Lexer& lexer, std::string_view text, std::string& token) {
  int dashes = 0;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return false;
    if (token == "-") {
      ++dashes;
    } else if (token == ">" && dashes >= 2) {
      return true;
    } else {
      dashes = 0;
    }
  }
}

}  // namespace

bool read_text_file(std::string_view path, std::string& out, struct stat* status) {
  File file = File::open(path, "r");
  if (!file) return false;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (status != nullptr) *status = st;
  out.clear();
  // The size is only a first guess: the file may grow while it is read, and text mode shrinks it.
  std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + chunk);
    const std::size_t got = file.read(out.data() + used, 1, chunk);
    out.resize(used + got);
    if (got < chunk) break;
    chunk = out.size();
  }
  return !file.error();
}

int strip_comments(std::string_view text, std::string& dst, StripNotes& notes, bool cr_in_token) {
  notes = StripNotes{};
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  lexer.cr_in_token = cr_in_token;
  dst.clear();
  dst.reserve(text.size());
  std::string token;
  int code = read_token(lexer, text, token);
  while (code != TOKEN_END) {
    if (token != "<") {
      dst += lexer.ws;
      dst += token;
      code = read_token(lexer, text, token);
      continue;
    }
    const std::string w1 = lexer.ws;
    code = read_token(lexer, text, token);
    if (code == TOKEN_END) {
      dst += w1;
      dst += '<';
      break;
    }
    if (token != "!") {
      dst += w1;
      dst += '<';
      if (holds_reply(token)) notes.holds_reply = true;
      continue;  // the token after "<" is handled as the current one
    }
    const std::string w2 = lexer.ws;
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token != "-") {
      dst += w1 + "<" + w2 + "!";
      code = TOKEN_PUNCT;
      continue;
    }
    const std::string w3 = lexer.ws;
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token != "-") {
      dst += w1 + "<" + w2 + "!" + w3 + "-";
      code = TOKEN_PUNCT;
      continue;
    }
    if (!skip_comment(lexer, text, token)) {
      notes.unclosed_comment = true;
      return 0;
    }
    ++notes.comments;
    code = read_token(lexer, text, token);
  }
  return 1;
}

}  // namespace vyx
