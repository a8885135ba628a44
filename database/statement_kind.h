// Statement kinds for the data-source rights: a text is split into its statements and each is classified by
// whole keywords outside literals and comments.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyx {

enum SqlKind : int32_t { SQL_KIND_INSERT = 1, SQL_KIND_UPDATE = 2, SQL_KIND_DELETE = 3, SQL_KIND_OTHER = 4 };

// The kinds found in a text, one bit each: kSelectBit for a SELECT, 1 << kind for the others.
using SqlKindSet = uint32_t;
inline constexpr SqlKindSet kSelectBit = 1;
constexpr SqlKindSet kind_bit(int32_t kind) {
  return SqlKindSet{1} << kind;
}

// Every kind of statement in the text. A statement is an UPDATE when the keyword update occurs in it, else a
// DELETE for delete, else an INSERT for insert, else a SELECT for select, else OTHER. The text is read in
// each quoting and comment style of the supported drivers and the kinds of every reading are joined, so no
// quoting trick can hide a statement. An empty text is OTHER.
SqlKindSet statement_kinds(std::string_view sql);

// Whether a ";" stands outside literals and comments in any of those readings, or after a literal or comment
// that never ends in one: the text holds more than one statement for a server or driver that splits it there.
bool holds_statement_end(std::string_view sql);

// 0 when every statement of the text is a SELECT (kind untouched); otherwise 1 with `kind` set to the first
// kind that is not a SELECT, in the order insert, update, delete, other.
int statement_kind(std::string_view sql, int32_t& kind);

}  // namespace vyx
