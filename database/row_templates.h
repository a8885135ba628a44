// Row templates: the text a print level, a mail field or a table cell writes for each row, its expressions
// answered by the row's columns; cut once into pieces by its text and kept for every request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template/evaluate.h"
#include "template/lookup.h"
#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct RequestContext;

// A row template cut into what every row repeats: texts copied as they stand and expressions evaluated for
// the row; cut once for its text and kept for all requests. A template with tags of its own (vyxif, vyxset,
// the profile tags) is not cut: it is read again for each row.
struct RowPiece {
  bool expression = false;
  std::string text;
  std::string column;  // an expression that is a bare name alone: that name, which a row column may answer
  // An expression that is one reference alone: its parse, looked up for each row without the evaluator's
  // walk (which gives such an expression exactly the reference's value).
  std::optional<ParsedReference> reference;
  // Any other expression, parsed once with the cut so that a row evaluates it without reading its text.
  PreparedExpression prepared;
};
struct RowCut {
  bool plain = false;  // the pieces hold the whole template
  std::vector<RowPiece> pieces;
  std::size_t memory_size() const;
};
struct PreparedRow {
  std::shared_ptr<const RowCut> cut;  // shared by every level with the same text
  std::size_t last_size = 0;          // the length of the last expansion: room made for the next at once
  // By piece: the row column that answers its bare name, or -1; found once for the column names of the
  // query being written (`names`, `count`), not for each row.
  std::vector<int16_t> columns;
  const std::string* names = nullptr;
  uint16_t count = 0;
  bool resolved = false;
  bool all_columns = false;  // every expression piece is a column
  // Such a row as segments, the texts of the cut and the columns in their place, so that a row is copied
  // in one pass once its values (`value_columns`) are checked; `text_size`: the texts' length together.
  struct Segment {
    std::string_view text;
    int16_t column = -1;
  };
  std::vector<Segment> segments;
  std::vector<int16_t> value_columns;
  std::size_t text_size = 0;
  std::string value;  // the work buffer of one value
};

// The cut of a row template, kept by its text for every request.
std::shared_ptr<const RowCut> row_cut_of(std::string_view tmpl);

// Appends the expanded row template to `out`, kept below out_size. `marks`, when given, gathers the marks
// of the values of its expressions.
void expand_row_template(RequestContext& ctx, std::string_view tmpl, std::string& out, std::size_t out_size,
                         RowView row, ValueMarks* marks = nullptr);
// The same with the template cut once into `prepared` and kept, as the print levels keep theirs.
void expand_kept_row_template(RequestContext& ctx, PreparedRow& prepared, std::string_view tmpl,
                              std::string& out, std::size_t out_size, RowView row,
                              ValueMarks* marks = nullptr);
}  // namespace vyx
