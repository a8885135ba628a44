#include "database/statement_kind.h"

#include <array>
#include <cstddef>
#include <memory>

#include "runtime/bounded_cache.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

// How one family of drivers reads quotes and comments. A reading that ends a literal or comment earlier or
// later than the driver does could hide a statement; reading the text in every style and joining what each
// finds leaves nothing hidden, at the price of a keyword counted once too often.
struct Dialect {
  bool backslash_escapes;  // '\' escapes the next character inside '...' and "..."
  bool e_strings;          // E'...' strings take '\' escapes
  bool dollar_quotes;      // $tag$ ... $tag$
  bool nested_comments;    // /* /* */ */
  bool hash_comments;      // # to the end of the line
  bool backticks;          // `...` quotes
  bool brackets;           // [...] quotes
};

constexpr std::array<Dialect, 4> kDialects = {{
    {false, false, false, false, false, false, false},  // standard SQL
    {false, false, false, false, false, true, true},    // SQLite
    {false, true, true, true, false, false, false},     // PostgreSQL
    {true, false, false, false, true, true, false},     // MySQL-like
}};

bool is_ident_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
bool is_ident_char(unsigned char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$';
}

// One statement's keywords as they are seen.
struct StatementWords {
  bool update = false, del = false, insert = false, select = false, any = false;

  SqlKindSet kind() const {
    if (!any) return 0;
    if (update) return kind_bit(SQL_KIND_UPDATE);
    if (del) return kind_bit(SQL_KIND_DELETE);
    if (insert) return kind_bit(SQL_KIND_INSERT);
    if (select) return kSelectBit;
    return kind_bit(SQL_KIND_OTHER);
  }
  void note(std::string_view word) {
    any = true;
    if (equals_nocase(word, "update")) update = true;
    if (equals_nocase(word, "delete")) del = true;
    if (equals_nocase(word, "insert")) insert = true;
    if (equals_nocase(word, "select")) select = true;
  }
};

class Scanner {
 public:
  Scanner(std::string_view text, const Dialect& dialect) : s_(text), d_(dialect) {}

  // Whether a ";" stood outside literals and comments, or after one that never ends (valid after run()).
  bool statement_end() const { return statement_end_; }

  SqlKindSet run() {
    SqlKindSet kinds = 0;
    StatementWords words;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == ';') {
        statement_end_ = true;
        kinds |= words.kind();
        words = StatementWords{};
        ++i_;
      } else if (c == '-' && peek(1) == '-') {
        skip_line();
      } else if (c == '#' && d_.hash_comments) {
        skip_line();
      } else if (c == '/' && peek(1) == '*') {
        skip_block_comment();
      } else if (c == '\'' || c == '"') {
        words.any = true;
        skip_quoted(static_cast<char>(c), d_.backslash_escapes);
      } else if ((c == '`' && d_.backticks)) {
        words.any = true;
        skip_quoted('`', false);
      } else if (c == '[' && d_.brackets) {
        words.any = true;
        skip_to(']');
      } else if (c == '$' && d_.dollar_quotes && skip_dollar_quoted()) {
        words.any = true;
      } else if (is_ident_char(c)) {
        read_word(words);
      } else {
        if (c > ' ') words.any = true;
        ++i_;
      }
    }
    return kinds | words.kind();
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void read_word(StatementWords& words) {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    const std::string_view word = s_.substr(start, i_ - start);
    words.note(word);
    if (d_.e_strings && word.size() == 1 && ascii_lower(word[0]) == 'e' && peek(0) == '\'') {
      skip_quoted('\'', true);
    }
  }

  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  void skip_to(char close) {
    const std::size_t end = s_.find(close, i_ + 1);
    if (end == std::string_view::npos) return run_to_end();
    i_ = end + 1;
  }

  // A literal or comment that never ends: what follows its start stays in doubt, so a ";" there counts.
  void run_to_end() {
    if (s_.find(';', i_) != std::string_view::npos) statement_end_ = true;
    i_ = s_.size();
  }

  // From an opening quote past its closing one; a doubled quote stands for one.
  void skip_quoted(char quote, bool backslash) {
    const std::size_t start = i_++;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (backslash && c == '\\') {
        i_ += 2;
      } else if (c == quote) {
        ++i_;
        if (peek(0) != quote) return;
        ++i_;
      } else {
        ++i_;
      }
    }
    i_ = start;
    run_to_end();
  }

  void skip_block_comment() {
    const std::size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && peek(1) == '*') {
        depth = d_.nested_comments ? depth + 1 : 1;
        i_ += 2;
      } else if (s_[i_] == '*' && peek(1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
    i_ = start;
    run_to_end();
  }

  // $tag$ ... $tag$; false (nothing skipped) when no tag starts here.
  bool skip_dollar_quoted() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && is_ident_start(static_cast<unsigned char>(s_[j]))) {
      while (j < s_.size() && is_ident_char(static_cast<unsigned char>(s_[j])) && s_[j] != '$') ++j;
    }
    if (j >= s_.size() || s_[j] != '$') return false;
    const std::string_view tag = s_.substr(i_, j + 1 - i_);
    const std::size_t end = s_.find(tag, j + 1);
    if (end == std::string_view::npos) {
      run_to_end();
    } else {
      i_ = end + tag.size();
    }
    return true;
  }

  std::string_view s_;
  const Dialect& d_;
  std::size_t i_ = 0;
  bool statement_end_ = false;
};

// What every reading of a text finds, joined.
struct TextReading {
  SqlKindSet kinds = 0;
  bool statement_end = false;
};

TextReading read_text(std::string_view sql) {
  // A page sends the same statement texts request after request, and scanning one in every dialect costs
  // far more than finding its kept reading.
  constexpr std::size_t kKeptReadingBytes = 4u << 20;
  static auto* kept =
      new BoundedCache<TextReading>(kKeptReadingBytes);  // never destroyed, as the other caches
  if (const std::shared_ptr<const TextReading> found = kept->find(sql)) return *found;
  auto entry = std::make_shared<TextReading>();
  for (const Dialect& dialect : kDialects) {
    Scanner scanner(sql, dialect);
    entry->kinds |= scanner.run();
    entry->statement_end = entry->statement_end || scanner.statement_end();
  }
  if (entry->kinds == 0) entry->kinds = kind_bit(SQL_KIND_OTHER);
  kept->put(sql, entry, sizeof(TextReading));
  return *entry;
}

}  // namespace

SqlKindSet statement_kinds(std::string_view sql) {
  return read_text(sql).kinds;
}

bool holds_statement_end(std::string_view sql) {
  return sql.find(';') != std::string_view::npos && read_text(sql).statement_end;
}

int statement_kind(std::string_view sql, int32_t& kind) {
  const SqlKindSet kinds = statement_kinds(sql);
  for (const int32_t k : {SQL_KIND_INSERT, SQL_KIND_UPDATE, SQL_KIND_DELETE, SQL_KIND_OTHER}) {
    if (kinds & kind_bit(k)) {
      kind = k;
      return 1;
    }
  }
  return 0;
}

}  // namespace vyx
