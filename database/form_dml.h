// Form INSERT and UPDATE: a row written from the request's variables whose names are columns of the form's
// table (values bound as parameters, names checked against the catalogue), the vyxdbinsert and vyxdbupdate
// tags that set the form controls first, and the success page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

struct RequestContext;
struct Lexer;

// Builds and runs the INSERT (kind 1) or UPDATE (kind 2) of the request's form controls. 1 executed. The
// table is the client's choice: it must be listed in SQLFormTablesN of the data source.
int form_dml(RequestContext& ctx, int kind);

// The vyxdbinsert and vyxdbupdate tags: read the rest of the tag, set the controls it names, then
// form_dml. A table name and a data source both written in the tag's template text need no listing; when
// either holds a value from outside or is left to the form controls, the table must be listed. 0 on a syntax
// error.
int vyx_dml(RequestContext& ctx, Lexer& lexer, std::string_view text, int kind);

// A form value as it enters a statement: `sql` stands in the statement, `param` (when set) is the value of
// its "?", and `display` is the literal as the log and the echo show it.
struct SqlLiteral {
  std::string sql;
  std::optional<std::string> param;
  std::string display;
};

// The literal of a value for a column of the given ODBC SQL type. 0 when the value cannot stand in that
// column's literal (a date or time value without the shape of one); the statement is then refused.
int sql_literal(RequestContext& ctx, int16_t sql_type, std::string_view value, SqlLiteral& out);

// 1 when every key has a request variable (the first of its name) with a value that is not empty.
int all_keys_valued(const RequestContext& ctx, const std::vector<std::string>& keys);

// After a successful form_dml: the nextpage file, copied unchanged, or the default line. A next page named
// with the template extension is refused (page 10220): it would send the template's source.
void write_success_page(RequestContext& ctx);

// The request main's form action (kind as for form_dml): the statement, then on success its page. 1 when the
// statement ran.
int run_form_action(RequestContext& ctx, int action);

// Registers the two tags. Called once at start, before any request runs.
void register_form_tags();

}  // namespace vyx
