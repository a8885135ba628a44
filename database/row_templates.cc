#include "database/row_templates.h"

#include <algorithm>
#include <cstring>

#include "runtime/bounded_cache.h"
#include "runtime/log.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/blocks.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/lookup.h"
#include "template/parser.h"
#include "template/profile_tags.h"

namespace vyx {
namespace {

constexpr std::size_t kConditionSize = 1024;

// Appends as much of the text as keeps `out` below size, never part of a UTF-8 character; a cut is marked.
void append_cut(std::string& out, std::string_view text, std::size_t size, ValueMarks* marks = nullptr) {
  const std::size_t room = size > 0 && out.size() < size - 1 ? size - 1 - out.size() : 0;
  if (text.size() <= room) {
    out.append(text);
    return;
  }
  out.append(text.substr(0, cut_length(text, room)));
  if (marks) marks->mark_cut(size > 0 ? size - 1 : 0);
}

// ---- row templates

using RowTemplateStep = bool;  // true: go on with the template, false: it ends

// <vyxif cond> (or vyxelseif) inside a row template: the branch that the condition picks, expanded in place.
RowTemplateStep expand_if(RequestContext& ctx, Lexer& lexer, std::string_view tmpl, std::string& out,
                          std::size_t out_size, RowView row, ValueMarks* marks) {
  std::string condition, token;
  if (read_signed_value_token(lexer, tmpl, true, condition) == TOKEN_END) return false;
  if (read_token(lexer, tmpl, token) == TOKEN_END) return false;  // its ">"
  lexer.hash_mode = kHashPlain;
  if (compute_exp(ctx, condition, condition, kConditionSize, row) != 1) return false;
  std::string branch;
  int32_t end = 0;
  const int taken = is_true(condition) ? take_if_branch(ctx, lexer, tmpl, branch, end)
                                       : take_else_branch(ctx, lexer, tmpl, branch, end);
  if (!taken) return false;
  expand_row_template(ctx, branch, out, out_size, row, marks);
  lexer_set_pos(lexer, end);
  lexer.hash_mode = kHashUnescaped;
  return true;
}

bool is_row_tag(std::string_view name) {
  return equals_nocase(name, "vyxif") || equals_nocase(name, "vyxelseif") || equals_nocase(name, "vyxset") ||
         equals_nocase(name, "vyxgetprofile") || equals_nocase(name, "vyxputprofile");
}

// A tag that runs for each row with the row's columns; false when it fails.
bool run_row_executor(RequestContext& ctx, Lexer& lexer, const std::string& name, std::string_view tmpl,
                      RowView row) {
  if (equals_nocase(name, "vyxgetprofile"))
    return exec_vyxprofile(ctx, lexer, tmpl, ProfileOp::kGet, row) != 0;
  if (equals_nocase(name, "vyxputprofile"))
    return exec_vyxprofile(ctx, lexer, tmpl, ProfileOp::kPut, row) != 0;
  return exec_vyxset(ctx, lexer, tmpl, row) != 0;
}

void add_row_text(std::vector<RowPiece>& pieces, std::string_view text) {
  if (text.empty()) return;
  if (pieces.empty() || pieces.back().expression) pieces.push_back({false, {}, {}, std::nullopt, {}});
  pieces.back().text += text;
}

// Reads a row template (hash mode 1) into pieces up to its end (true) or up to a tag that runs for each row
// (false: the lexer stands behind the tag's name, which `token` holds).
bool cut_row_pieces(Lexer& lexer, std::string_view tmpl, std::string& token, std::vector<RowPiece>& pieces) {
  int code = TOKEN_END;
  bool read_ahead = false;  // the token after a plain "<" is already read
  for (;;) {
    const auto start = static_cast<std::size_t>(lexer_get_pos(lexer));
    if (!read_ahead) code = read_token(lexer, tmpl, token);
    read_ahead = false;
    if (code == TOKEN_END) {
      // An expression without its closing "#" stays as the text has it.
      add_row_text(pieces,
                   token.empty() ? std::string_view(lexer.ws) : tmpl.substr(std::min(start, tmpl.size())));
      return true;
    }
    add_row_text(pieces, lexer.ws);
    if (code == TOKEN_EXPRESSION) {
      pieces.push_back({true, token, {}, std::nullopt, {}});
      continue;
    }
    if (token != "<") {
      add_row_text(pieces, token);
      continue;
    }
    code = read_token(lexer, tmpl, token);
    if (code != TOKEN_EXPRESSION && is_row_tag(token)) return false;
    add_row_text(pieces, "<");
    read_ahead = true;  // the next token follows the rules above
  }
}

void write_row_pieces(RequestContext& ctx, const std::vector<RowPiece>& pieces, std::string& out,
                      std::size_t out_size, RowView row, ValueMarks* marks) {
  std::string value;
  ValueMarks found;
  for (const RowPiece& piece : pieces) {
    if (!piece.expression) {
      append_cut(out, piece.text, out_size, marks);
    } else if ((!piece.column.empty() && row_column_value(ctx, piece.column, row, value, kValueBufferSize,
                                                          marks ? &found : nullptr)) ||
               compute_exp(ctx, piece.text, value, kValueBufferSize, row, marks ? &found : nullptr) == 1) {
      if (marks) *marks |= found;
      collapse_doubled_chars(value);
      append_cut(out, value, out_size, marks);
    }
  }
}

// The parse of an expression that is one reference alone, as the evaluator parses it; none for any other.
std::optional<ParsedReference> lone_reference_of(std::string_view exp) {
  if (exp.size() < 2 || exp.front() != '#' || exp.back() != '#') return std::nullopt;
  ExprList list;
  if (!parse_expression_list(exp.substr(1, exp.size() - 2), list) || list.size() != 1 ||
      list[0].kind != NODE_OPERAND || !list[0].lookup)
    return std::nullopt;
  return prepare_reference(list[0].text);
}

int16_t column_of(const PreparedRow& prepared, std::size_t piece) {
  return prepared.columns.empty() ? -1 : prepared.columns[piece];
}

// The column of the row that answers each bare-name piece, as row_column_value finds it (the first of that
// name, ignoring case); found again only when the rows come with other column names.
void resolve_columns(PreparedRow& prepared, RowView row) {
  if (prepared.resolved && prepared.names == row.names && prepared.count == row.count) return;
  const std::vector<RowPiece>& pieces = prepared.cut->pieces;
  prepared.columns.clear();  // none while no piece names a column of the row
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].column.empty()) continue;
    for (uint16_t c = 0; c < row.count && row.names != nullptr; ++c) {
      if (equals_nocase(row.names[c], pieces[i].column)) {
        if (prepared.columns.empty()) prepared.columns.assign(pieces.size(), -1);
        prepared.columns[i] = static_cast<int16_t>(c);
        break;
      }
    }
  }
  prepared.all_columns = std::all_of(pieces.begin(), pieces.end(), [&](const RowPiece& piece) {
    return !piece.expression || column_of(prepared, static_cast<std::size_t>(&piece - pieces.data())) >= 0;
  });
  prepared.segments.clear();
  prepared.value_columns.clear();
  prepared.text_size = 0;
  for (std::size_t i = 0; prepared.all_columns && i < pieces.size(); ++i) {
    const int16_t column = pieces[i].expression ? column_of(prepared, i) : int16_t{-1};
    prepared.segments.push_back({pieces[i].text, column});
    if (column >= 0) {
      prepared.value_columns.push_back(column);
    } else {
      prepared.text_size += pieces[i].text.size();
    }
  }
  prepared.names = row.names;
  prepared.count = row.count;
  prepared.resolved = true;
}

bool has_doubling_mark(std::string_view text) {
  for (const char c : text) {
    if (c == '#' || c == '"') return true;
  }
  return false;
}

// A value as an expression gives it to the row: a quoted one loses its quotes, doubled marks become single.
// Most column values have no mark at all and go straight into the output.
void append_row_value(std::string& out, std::string_view value, std::size_t out_size, std::string& work,
                      ValueMarks* marks) {
  if (value.size() > kValueBufferSize - 1) {  // as the lookup cuts it
    value = value.substr(0, cut_length(value, kValueBufferSize - 1));
    if (marks) marks->mark_cut(kValueBufferSize - 1);
  }
  if (!has_doubling_mark(value)) {
    append_cut(out, value, out_size, marks);
    return;
  }
  work.assign(value);
  if (is_quoted(work)) strip_delimiters(work, '"');
  collapse_doubled_chars(work);
  append_cut(out, work, out_size, marks);
}

// A row whose expressions are all columns, none of whose values needs more than a copy, written at once when
// it fits whole: one resize, then the texts copied in. False (nothing written) for any other row.
bool write_copied_row(const PreparedRow& prepared, std::string& out, std::size_t out_size, RowView row) {
  std::size_t total = prepared.text_size;
  for (const int16_t column : prepared.value_columns) {
    const std::string& value = row.values[column];
    if (value.size() >= kValueBufferSize || has_doubling_mark(value)) return false;
    total += value.size();
  }
  const std::size_t at = out.size();
  if (out_size == 0 || at + total >= out_size) return false;
  out.resize(at + total);
  char* to = out.data() + at;
  for (const PreparedRow::Segment& segment : prepared.segments) {
    const std::string_view text =
        segment.column < 0 ? segment.text : std::string_view(row.values[segment.column]);
    std::memcpy(to, text.data(), text.size());
    to += text.size();
  }
  return true;
}

// write_row_pieces over a prepared row: column values by their index, lone references looked up from their
// kept parse. What traces its work (or is out of nesting budget, where each value logs its refusal) takes
// the general way, whose log lines it keeps, as does a row that names columns without values.
void write_prepared_pieces(RequestContext& ctx, PreparedRow& prepared, std::string& out, std::size_t out_size,
                           RowView row, ValueMarks* marks) {
  const std::vector<RowPiece>& pieces = prepared.cut->pieces;
  if (log_enabled(LOG_TRACE) || ctx.nesting >= kNestingBudget || (row.count > 0 && row.values == nullptr)) {
    write_row_pieces(ctx, pieces, out, out_size, row, marks);
    return;
  }
  resolve_columns(prepared, row);
  if (prepared.all_columns && write_copied_row(prepared, out, out_size, row)) return;
  std::string& value = prepared.value;
  ValueMarks found;
  ValueMarks* const gathered = marks ? &found : nullptr;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const RowPiece& piece = pieces[i];
    if (!piece.expression) {
      append_cut(out, piece.text, out_size, marks);
    } else if (const int16_t column = column_of(prepared, i); column >= 0) {
      append_row_value(out, row.values[column], out_size, value, marks);
    } else if (piece.reference) {
      const NestingScope level(ctx);  // the budget has room: checked above
      value.clear();
      if (lookup_parsed(ctx, *piece.reference, value, kValueBufferSize, row, gathered) == 0) continue;
      if (is_quoted(value)) strip_delimiters(value, '"');
      if (marks) *marks |= found;
      collapse_doubled_chars(value);
      append_cut(out, value, out_size, marks);
    } else if (compute_prepared(ctx, piece.prepared, value, kValueBufferSize, row, gathered) == 1) {
      if (marks) *marks |= found;
      collapse_doubled_chars(value);
      append_cut(out, value, out_size, marks);
    }
  }
}

// Runs the tag of a row template whose name was just read; false when the template ends.
bool run_row_tag(RequestContext& ctx, Lexer& lexer, const std::string& name, std::string_view tmpl,
                 std::string& out, std::size_t out_size, RowView row, ValueMarks* marks) {
  if (equals_nocase(name, "vyxif") || equals_nocase(name, "vyxelseif"))
    return expand_if(ctx, lexer, tmpl, out, out_size, row, marks);
  lexer.hash_mode = kHashExpressions;
  const bool done = run_row_executor(ctx, lexer, name, tmpl, row);
  lexer.hash_mode = kHashUnescaped;
  return done;
}

// A row template on its cut; one with tags of its own is expanded as it stands.
void expand_prepared_row(RequestContext& ctx, PreparedRow& prepared, std::string_view tmpl, std::string& out,
                         std::size_t out_size, RowView row, ValueMarks* marks) {
  if (!prepared.cut) prepared.cut = row_cut_of(tmpl);
  if (!prepared.cut->plain) {
    expand_row_template(ctx, tmpl, out, out_size, row, marks);
    return;
  }
  NestingScope nesting(ctx);
  if (!nesting.entered()) return;
  write_prepared_pieces(ctx, prepared, out, out_size, row, marks);
}

}  // namespace

// Row templates cut by their text, for every request.
std::shared_ptr<const RowCut> row_cut_of(std::string_view tmpl) {
  constexpr std::size_t kRowCutBytes = 16u << 20;
  // Never destroyed: a worker may still print while the process exits.
  static auto* cache = new BoundedCache<RowCut>(kRowCutBytes);
  if (auto kept = cache->find(tmpl)) return kept;
  auto cut = std::make_shared<RowCut>();
  Lexer lexer;
  lexer.hash_mode = kHashUnescaped;
  std::string token;
  cut->plain = cut_row_pieces(lexer, tmpl, token, cut->pieces);
  if (!cut->plain) cut->pieces.clear();
  for (RowPiece& piece : cut->pieces) {
    if (!piece.expression) continue;
    piece.column = bare_reference_of(piece.text);
    piece.reference = lone_reference_of(piece.text);
    if (!piece.reference) piece.prepared = prepare_expression(piece.text);
  }
  cache->put(tmpl, cut, cut->memory_size());
  return cut;
}

std::size_t RowCut::memory_size() const {
  std::size_t size = sizeof(*this) + pieces.capacity() * sizeof(RowPiece);
  for (const RowPiece& piece : pieces) {
    size += piece.text.capacity() + piece.column.capacity();
    if (piece.reference) {
      const ParsedReference& r = *piece.reference;
      size += r.text.capacity() + r.name.capacity() + r.member.capacity() + r.subscript.capacity();
    }
    size += piece.prepared.text.capacity() + piece.prepared.constant.capacity();
  }
  return size;
}

void expand_row_template(RequestContext& ctx, std::string_view tmpl, std::string& out, std::size_t out_size,
                         RowView row, ValueMarks* marks) {
  NestingScope nesting(ctx);
  if (!nesting.entered()) return;
  Lexer lexer;
  lexer.hash_mode = kHashUnescaped;
  std::string token;
  std::vector<RowPiece> pieces;
  for (;;) {
    pieces.clear();
    const bool ended = cut_row_pieces(lexer, tmpl, token, pieces);
    write_row_pieces(ctx, pieces, out, out_size, row, marks);
    if (ended || !run_row_tag(ctx, lexer, token, tmpl, out, out_size, row, marks)) return;
  }
}

void expand_kept_row_template(RequestContext& ctx, PreparedRow& prepared, std::string_view tmpl,
                              std::string& out, std::size_t out_size, RowView row, ValueMarks* marks) {
  expand_prepared_row(ctx, prepared, tmpl, out, out_size, row, marks);
}

}  // namespace vyx
