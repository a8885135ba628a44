#include "database/table_output.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "database/groups.h"
#include "database/queries.h"
#include "database/sql_error.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/request_scopes.h"
#include "template/tag_attributes.h"
#include "template/value_marks.h"

namespace vyx {
namespace {

constexpr std::size_t kHeaderTextSize = kHeaderRowLimit + 1;
// A preformatted line is written once it would grow past this, so that a huge padding never sits in memory.
constexpr std::size_t kLineFlushSize = 1 << 16;

enum Alignment : int32_t { kAlignLeft = -1, kAlignCenter = 0, kAlignRight = 1 };

// What the tag names beside the print settings.
struct TableTag {
  bool has_query = false;
  bool to_file = false;
};

// An attribute that sets a whole number of the print settings.
struct SettingAttribute {
  std::string_view name;
  int32_t PrintSettings::*field;
};
// Those with a value.
constexpr SettingAttribute kNumberAttributes[] = {
    {"maxrows", &PrintSettings::max_rows},
    {"colspacing", &PrintSettings::col_spacing},
    {"headerlines", &PrintSettings::header_lines},
};
// Those without: they switch the setting on.
constexpr SettingAttribute kFlagAttributes[] = {
    {"border", &PrintSettings::border},
    {"colheaders", &PrintSettings::col_headers},
};

// Appends what fits of `text` to a text held to `size` - 1 bytes, never splitting a character.
void append_cut(std::string& out, std::string_view text, std::size_t size) {
  const std::size_t room = size > 0 && out.size() < size - 1 ? size - 1 - out.size() : 0;
  out.append(text.substr(0, cut_length(text, room)));
}

// ---- reading the tag

// A template that ends before the tag's end tag: the page says so rather than ending where the tag stood.
bool refuse_unended_table(RequestContext& ctx) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: vyxprinttable has no end tag\n");
  database_error_page(ctx, msg::kStatementFailed);
  return false;
}

// "=" and a signed value token evaluated as an expression. False when the text ended or the evaluation
// failed.
bool read_evaluated_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, std::string& value) {
  return read_equals(lexer, text) && read_signed_value_token(lexer, text, true, value) != TOKEN_END &&
         compute_exp(ctx, value, value, kAttributeValueSize) == 1;
}

bool read_raw_value(Lexer& lexer, std::string_view text, std::string& value) {
  return read_value_token(lexer, text, false, value) != TOKEN_END;
}

Alignment alignment_of(std::string_view word) {
  if (equals_nocase(word, "left")) return kAlignLeft;
  if (equals_nocase(word, "right")) return kAlignRight;
  return kAlignCenter;
}

// One attribute of the tag, its name in `token`. False when the tag fails.
bool read_table_attribute(RequestContext& ctx, Lexer& lexer, std::string_view text, const std::string& token,
                          TableTag& tag) {
  PrintSettings& p = ctx.print;
  std::string value;
  for (const SettingAttribute& a : kNumberAttributes) {
    if (equals_nocase(token, a.name))
      return read_equals(lexer, text) && read_number_value(ctx, lexer, text, p.*a.field);
  }
  for (const SettingAttribute& a : kFlagAttributes) {
    if (equals_nocase(token, a.name)) {
      p.*a.field = 1;
      return true;
    }
  }
  if (equals_nocase(token, "query")) {
    if (!read_query_attribute(ctx, lexer, text, "VyxPrintTable")) return false;
    tag.has_query = true;
  } else if (equals_nocase(token, "htmltable")) {
    p.table_style = kTableHtml;
  } else if (equals_nocase(token, "widthstyle")) {
    if (!read_evaluated_attribute(ctx, lexer, text, value)) return false;
    p.width_in_pixels = equals_nocase(value, "pixel") ? 1 : 0;
  } else if (equals_nocase(token, "File")) {
    // The table is not written to the file: its name is read and not kept.
    if (!read_expanded_attribute(ctx, lexer, text, value)) return false;
    tag.to_file = true;
  } else if (equals_nocase(token, "password") || equals_nocase(token, "delimiter")) {
    // Accepted without effect; the token after the name stands for "=".
    if (!skip_token(lexer, text)) return false;
    const RedactionScope secret(ctx, equals_nocase(token, "password"));
    return read_expanded_value(ctx, lexer, text, value);
  }
  return true;
}

// The tag's attributes up to ">". False when the tag fails.
bool read_table_attributes(RequestContext& ctx, Lexer& lexer, std::string_view text, TableTag& tag) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_table(ctx);
    if (token == ">") return true;
    if (!read_table_attribute(ctx, lexer, text, token, tag)) return false;
  }
}

// A vyxprinttablecol element, after its name, up to its ">": the next column. False when the tag fails.
bool read_column(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  PrintSettings& p = ctx.print;
  const auto i = static_cast<std::size_t>(p.column_count);
  std::string token, value;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_table(ctx);
    if (token == ">") break;
    if (equals_nocase(token, "width")) {
      if (!read_evaluated_attribute(ctx, lexer, text, value)) return false;
      if (const std::optional<int32_t> width = read_leading_int32(value)) p.col_width[i] = *width;
    } else if (equals_nocase(token, "text") || equals_nocase(token, "header")) {
      if (!read_equals(lexer, text) || !read_raw_value(lexer, text, value)) return false;
      (equals_nocase(token, "text") ? p.col_text[i] : p.col_header[i]) = value;
    } else if (equals_nocase(token, "align")) {
      // The token after the name stands for "=".
      if (!skip_token(lexer, text) || !read_raw_value(lexer, text, value)) return false;
      p.col_align[i] = alignment_of(value);
    }
  }
  if (!p.col_align[i]) p.col_align[i] = kAlignLeft;
  ++p.column_count;
  return true;
}

// The body up to and including the end tag: its columns; other text and tags are passed over unwritten.
// False when the tag fails.
bool read_table_body(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  std::string token;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_table(ctx);
    if (token != "<") continue;
    if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_table(ctx);
    if (equals_nocase(token, "vyxprinttablecol")) {
      if (!read_column(ctx, lexer, text)) return false;
    } else if (token == "/") {
      if (read_token(lexer, text, token) == TOKEN_END) return refuse_unended_table(ctx);
      if (equals_nocase(token, "vyxprinttable")) {
        // An end tag cut short ends no table either.
        if (read_token(lexer, text, token) == TOKEN_END || token != ">") return refuse_unended_table(ctx);
        return true;
      }
    }
  }
}

// ---- writing the table

// "%d%s": a column's width, in percent unless the widths are pixels; nothing for a column without one.
std::optional<std::string> width_text(const PrintSettings& p, std::size_t i) {
  const std::optional<int32_t>& width = p.col_width[i];
  if (!width) return std::nullopt;
  return std::to_string(*width) + (p.width_in_pixels == 1 ? "" : "%");
}

std::string_view alignment_word(std::optional<int32_t> align) {
  if (align == kAlignLeft) return "LEFT";
  if (align == kAlignRight) return "RIGHT";
  return "MIDDLE";
}

// "<TD WIDTH=30% ALIGN=LEFT>" or "<TD ALIGN=LEFT>" (cell "TD"), likewise for a header cell ("TH").
void append_cell_opening(std::string& out, const PrintSettings& p, std::size_t i, std::string_view cell,
                         std::size_t size) {
  std::string opening = "<";
  opening += cell;
  if (const std::optional<std::string> width = width_text(p, i)) opening += " WIDTH=" + *width;
  opening += " ALIGN=";
  opening += alignment_word(p.col_align[i]);
  opening += ">";
  append_cut(out, opening, size);
}

// A run of one character (spaces, line ends) into a preformatted line; a run too long to hold is written out
// in pieces, and stops once the reply takes no more.
void append_run(RequestContext& ctx, std::string& line, int64_t count, char ch = ' ') {
  if (count <= 0) return;
  if (line.size() + static_cast<uint64_t>(count) <= kLineFlushSize) {
    line.append(static_cast<std::size_t>(count), ch);
    return;
  }
  ctx.channel.reply_write(line);
  line.clear();
  const std::string piece(1024, ch);
  while (count > 0 && !ctx.channel.held_output_overflowed()) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(count, static_cast<int64_t>(piece.size())));
    ctx.channel.reply_write(std::string_view(piece).substr(0, n));
    count -= static_cast<int64_t>(n);
  }
}

// A cell text padded to its column: the column's width or 20, by its alignment; a longer text is not cut.
void append_padded(RequestContext& ctx, std::string& line, std::string_view cell, std::size_t i) {
  const PrintSettings& p = ctx.print;
  const int64_t width = p.col_width[i].value_or(kDefaultColumnWidth);
  const int64_t room = std::max<int64_t>(width - visible_width(cell), 0);
  const std::optional<int32_t>& align = p.col_align[i];
  const int64_t before = align == kAlignRight ? room : align == kAlignCenter ? room / 2 : 0;
  const int64_t after = align == kAlignRight ? 0 : align == kAlignCenter ? room / 2 : room;
  append_run(ctx, line, before);
  line += cell;
  append_run(ctx, line, after);
  append_run(ctx, line, p.col_spacing);
}

// A header template expanded: its tokens with their white space, each expression by its value for the row
// (a failed one dropped). No tags run.
std::string expand_header(RequestContext& ctx, std::string_view tmpl, RowView row) {
  Lexer lexer;
  lexer.hash_mode = kHashUnescaped;
  std::string out, token, value;
  for (;;) {
    const int code = read_token(lexer, tmpl, token);
    if (code == TOKEN_END) return out;
    append_cut(out, lexer.ws, kHeaderTextSize);
    if (code != TOKEN_EXPRESSION) {
      append_cut(out, token, kHeaderTextSize);
    } else if (compute_exp(ctx, token, value, kHeaderTextSize, row) == 1) {
      collapse_doubled_chars(value);
      append_cut(out, value, kHeaderTextSize);
    }
  }
}

void write_html_header(RequestContext& ctx, RowView row) {
  const PrintSettings& p = ctx.print;
  std::string work = "<TR>";
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.column_count); ++i) {
    append_cell_opening(work, p, i, "TH", kHeaderTextSize);
    const std::optional<std::string>& header = p.col_header[i];
    if (!header) continue;
    append_cut(work, expand_header(ctx, *header, row), kHeaderTextSize);
    append_cut(work, "</TH>", kHeaderTextSize);
  }
  append_cut(work, "</TR>\n", kHeaderTextSize);
  ctx.channel.reply_write(work);
}

void write_preformatted_header(RequestContext& ctx, RowView row) {
  const PrintSettings& p = ctx.print;
  std::string line;
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.column_count); ++i) {
    const std::optional<std::string>& header = p.col_header[i];
    if (header) append_padded(ctx, line, expand_header(ctx, *header, row), i);
  }
  append_run(ctx, line, p.header_lines, '\n');
  ctx.channel.reply_write(line);
}

bool any_header(const PrintSettings& p) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.column_count); ++i) {
    if (p.col_header[i]) return true;
  }
  return false;
}

// The expansion of column i's cell template for the row, appended to the work buffer.
void append_cell(RequestContext& ctx, RowView row, TableRows& work, std::size_t i) {
  if (work.cells.size() <= i) work.cells.resize(i + 1);
  expand_kept_row_template(ctx, work.cells[i], *ctx.print.col_text[i], work.buffer, kTableRowBufferSize, row);
}

void write_html_row(RequestContext& ctx, RowView row, TableRows& work) {
  const PrintSettings& p = ctx.print;
  const auto columns = static_cast<std::size_t>(p.column_count);
  if (work.openings.size() != columns) {
    work.openings.assign(columns, std::string());
    for (std::size_t i = 0; i < columns; ++i) append_cell_opening(work.openings[i], p, i, "TD", SIZE_MAX);
  }
  constexpr std::size_t size = kTableRowBufferSize;
  std::string& buffer = work.buffer;
  buffer.clear();
  append_cut(buffer, "<TR>", size);
  for (std::size_t i = 0; i < columns; ++i) {
    append_cut(buffer, work.openings[i], size);
    if (!p.col_text[i]) continue;
    append_cell(ctx, row, work, i);
    append_cut(buffer, "</TD>", size);
  }
  append_cut(buffer, "</TR>\n", size);
  ctx.channel.reply_write(buffer);
}

void write_preformatted_row(RequestContext& ctx, RowView row, TableRows& work) {
  const PrintSettings& p = ctx.print;
  std::string line;
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.column_count); ++i) {
    if (!p.col_text[i]) continue;
    work.buffer.clear();
    append_cell(ctx, row, work, i);
    append_padded(ctx, line, work.buffer, i);
  }
  line += '\n';
  ctx.channel.reply_write(line);
}

// After a "<": true when a simple tag ("<", a token, ">"), its end tag ("<", "/", a token, ">") or a link
// opening ("<a href" up to its ">") follows; the lexer then stands behind it. Otherwise it stays behind the
// "<".
bool skip_markup(Lexer& lexer, std::string_view text) {
  const int32_t behind_lt = lexer_get_pos(lexer);
  std::string first, second, third;
  if (read_token(lexer, text, first) != TOKEN_END && read_token(lexer, text, second) != TOKEN_END) {
    if (second == ">") return true;
    if (first == "/" && read_token(lexer, text, third) != TOKEN_END && third == ">") return true;
    if (equals_nocase(first, "a") && equals_nocase(second, "href")) {
      while (read_token(lexer, text, third) != TOKEN_END && third != ">") {
      }
      return true;
    }
  }
  lexer_set_pos(lexer, behind_lt);
  return false;
}

}  // namespace

int table_file_out(RequestContext&) {
  return 1;
}

int exec_vyxprinttable(RequestContext& ctx, Lexer& lexer, std::string_view text) {
  ctx.print.group_output = false;
  TableTag tag;
  if (!read_table_attributes(ctx, lexer, text, tag) || !read_table_body(ctx, lexer, text)) return 0;
  if (tag.has_query) return handle_sql(ctx);
  if (tag.to_file) {
    log_trace(ctx.thread_id, "A File vyxPrintTable, Call TablefileOut\n");
    return table_file_out(ctx);
  }
  return 1;
}

void write_table_opening(RequestContext& ctx) {
  const PrintSettings& p = ctx.print;
  if (p.table_style != kTableHtml) {
    ctx.channel.reply_write("<PRE><TT>\n");
    return;
  }
  // Whole numbers wrap as the template's arithmetic does.
  uint32_t total = 0;
  bool any_width = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(p.column_count); ++i) {
    total += static_cast<uint32_t>(p.col_spacing);
    if (const std::optional<int32_t>& width = p.col_width[i]) {
      total += static_cast<uint32_t>(*width);
      any_width = true;
    }
  }
  total -= static_cast<uint32_t>(p.col_spacing);
  std::string opening = "<TABLE ";
  if (p.width_in_pixels == 1 && any_width)
    opening += "WIDTH=\"" + std::to_string(static_cast<int32_t>(total)) + "\" ";
  opening += "CELLSPACING=\"" + std::to_string(p.col_spacing) + "\" ";
  if (p.border == 1) opening += " BORDER";
  opening += ">";
  ctx.channel.reply_write(opening);
}

void write_header_row(RequestContext& ctx, RowView row) {
  if (!any_header(ctx.print)) return;
  if (ctx.print.table_style == kTableHtml) {
    write_html_header(ctx, row);
  } else {
    write_preformatted_header(ctx, row);
  }
}

int write_table_row(RequestContext& ctx, RowView row, TableRows& work) {
  log_trace(ctx.thread_id, "DO replace_field_var\n");
  if (ctx.print.table_style == kTableHtml) {
    write_html_row(ctx, row, work);
  } else {
    write_preformatted_row(ctx, row, work);
  }
  return 1;
}

int32_t visible_width(std::string_view text) {
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  std::string token;
  int64_t width = 0;
  while (read_token(lexer, text, token) != TOKEN_END) {
    const std::size_t space = lexer.ws.size();
    if (token == "<" && skip_markup(lexer, text)) continue;
    width += static_cast<int64_t>(space + token.size());
  }
  return static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX));
}

}  // namespace vyx
