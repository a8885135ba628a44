// Template variables: a hash map by name (ignoring case) over a list kept in order of creation, and per
// variable a hash map of indexes over its elements in the order they were first set.
#include "template/variables.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/evaluate.h"
#include "template/lexer.h"

namespace vyx {
namespace {

// The emptied table of the thread's last request, ready for its next.
thread_local std::unique_ptr<VariableTable> spare_table;

// Name slots up to which an emptied table is kept: a request with very many variables leaves its table to be
// freed rather than held by the thread.
constexpr std::size_t kKeptSlots = 1024;
// Name slots of a table's first variable.
constexpr std::size_t kFirstSlots = 16;
// Emptied variables kept per table, and the element list up to which one is worth keeping.
constexpr std::size_t kKeptSpares = 64;
constexpr std::size_t kKeptElements = 16;

void release_variable_table(VariableTable* table) {
  table->clear();
  if (spare_table || table->by_name.capacity() > kKeptSlots) {
    delete table;
  } else {
    spare_table.reset(table);
  }
}

VariableTable* take_variable_table() {
  if (spare_table) return spare_table.release();
  return new VariableTable;
}

}  // namespace

// The name a reference gives: its first token once one pair of "#" marks is gone.
std::string variable_name_of(std::string_view reference) {
  // A plain name is its own first token: nothing to strip or read.
  if (is_identifier(reference)) return std::string(reference.substr(0, kMaxTokenLength));
  std::string copy(reference.substr(0, kMaxTokenLength));
  strip_delimiters(copy, '#');
  Lexer lexer;
  std::string name;
  read_token(lexer, copy, name);
  return name;
}

// Elements up to which a variable is searched by a scan instead of its map of positions.
constexpr std::size_t kScannedElements = 8;

const VariableElement* TemplateVariable::element(int32_t index) const {
  if (positions.empty()) {
    for (const VariableElement& e : elements) {
      if (e.index == index) return &e;
    }
    return nullptr;
  }
  const auto it = positions.map()->find(index);
  return it == positions.map()->end() ? nullptr : &elements[it->second];
}

VariableElement* TemplateVariable::element(int32_t index) {
  return const_cast<VariableElement*>(std::as_const(*this).element(index));
}

TemplateVariable* VariableTable::find(std::string_view name) {
  if (by_name.empty()) return nullptr;
  const std::size_t mask = by_name.size() - 1;
  for (std::size_t i = VariableNameHash{}(name)&mask;; i = (i + 1) & mask) {
    const uint32_t slot = by_name[i];
    if (slot == 0) return nullptr;
    TemplateVariable& variable = list[slot - 1];
    if (VariableNameEqual{}(variable.name, name)) return &variable;
  }
}

void VariableTable::index(std::size_t place) {
  const std::size_t mask = by_name.size() - 1;
  std::size_t i = VariableNameHash{}(list[place].name) & mask;
  while (by_name[i] != 0) i = (i + 1) & mask;
  by_name[i] = static_cast<uint32_t>(place + 1);
}

void VariableTable::clear() {
  by_name.clear();  // keeps its memory
  if (spares.capacity() < kKeptSpares) {
    try {
      spares.reserve(kKeptSpares);
    } catch (const std::bad_alloc&) {
      // no spares then: the list is freed below all the same
    }
  }
  for (TemplateVariable& variable : list) {
    if (spares.size() == spares.capacity()) break;  // never allocates: clear runs where nothing may throw
    if (!variable.positions.empty() || variable.elements.capacity() > kKeptElements) continue;
    variable.elements.clear();
    spares.push_back(std::move(variable));
  }
  list.clear();
  scopes = EvalScopes{};
}

TemplateVariable& VariableTable::add(std::string_view name) {
  // The slots grow first, so that a failure leaves no variable outside the index.
  if ((list.size() + 1) * 2 > by_name.size()) {
    by_name.assign(std::max(kFirstSlots, by_name.size() * 2), 0);
    for (std::size_t place = 0; place < list.size(); ++place) index(place);
  }
  TemplateVariable& variable =
      spares.empty() ? list.emplace_back() : list.emplace_back(std::move(spares.back()));
  if (!spares.empty()) spares.pop_back();
  variable.name.assign(name);
  index(list.size() - 1);
  return variable;
}

VariableTable& variable_table(InterpreterContext& ctx) {
  if (!ctx.variables)
    ctx.variables = LayerState<VariableTable>(take_variable_table(), release_variable_table);
  return *ctx.variables;
}

int set_element(TemplateVariable& variable, int32_t index, std::string_view value, ValueMarks marks) {
  if (VariableElement* e = variable.element(index)) {
    e->value.assign(value);
    e->marks = marks;
    return 1;
  }
  std::vector<VariableElement>& elements = variable.elements;
  elements.push_back(VariableElement{index, std::string(value), marks});
  if (!variable.positions.empty()) {
    variable.positions.add(index, elements.size() - 1);
  } else if (elements.size() > kScannedElements) {
    for (std::size_t i = 0; i < elements.size(); ++i) variable.positions.add(elements[i].index, i);
  }
  return 1;
}

int set_variable(InterpreterContext& ctx, std::string_view reference, std::string_view value, int32_t index,
                 ValueMarks marks) {
  return set_named_variable(ctx, variable_name_of(reference), value, index, marks);
}

TemplateVariable& named_variable(InterpreterContext& ctx, std::string_view name) {
  VariableTable& table = variable_table(ctx);
  if (TemplateVariable* found = table.find(name)) return *found;
  return table.add(name);
}

int set_named_variable(InterpreterContext& ctx, std::string_view name, std::string_view value, int32_t index,
                       ValueMarks marks) {
  return set_element(named_variable(ctx, name), index, value, marks);
}

int classify_variable_reference(std::string_view reference) {
  if (is_identifier(reference)) return 0;  // a plain name, read as one token
  Lexer lexer;
  lexer.hash_mode = kHashPlain;
  std::string token;
  int code = read_token(lexer, reference, token);
  if (token == "#") code = read_token(lexer, reference, token);
  if (code == TOKEN_END) return 0;
  code = read_token(lexer, reference, token);
  if (code == TOKEN_END || token == "#") return 0;
  if (token != "[") return -1;
  read_token(lexer, reference, token);
  return token == "]" ? 2 : 1;
}

int set_variable_subscripted(RequestContext& ctx, std::string_view reference, std::string_view value,
                             RowView row, ValueMarks marks) {
  int32_t index = 0;
  const int kind = classify_variable_reference(reference);
  if (kind == 1 || kind == 2) {
    // The subscript reader starts at the name, so only an opening mark is skipped.
    std::string_view rest = reference;
    if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (!eval_subscript(ctx, rest, index, row)) return 0;
  }
  return set_variable(ctx, reference, value, index, marks);
}

bool subscript_expression(std::string_view reference, std::string& expression) {
  Lexer lexer;
  std::string token;
  read_value_token(lexer, reference, true, token);
  read_value_token(lexer, reference, true, token);
  if (token != "[") return false;
  expression = "#";
  for (int depth = 0;;) {
    if (read_value_token(lexer, reference, true, token) == TOKEN_END) return false;
    if (token == "[") {
      ++depth;
    } else if (token == "]" && depth-- == 0) {
      break;
    }
    expression += lexer.ws;
    expression += token;
  }
  if (expression.size() > kMaxTokenLength - 1) expression.resize(kMaxTokenLength - 1);
  expression.push_back('#');
  return true;
}

namespace {

// The index a subscript's value gives: a subscript that is no number cannot name an element.
int index_of(std::string_view value, int32_t& index) {
  const std::optional<int32_t> n = read_leading_int32(value);
  if (!n) return 0;
  index = *n;
  return 1;
}

}  // namespace

int eval_subscript_expression(RequestContext& ctx, std::string_view expression, int32_t& index, RowView row) {
  std::string value;
  if (compute_exp(ctx, expression, value, 1024, row) != 1) return 0;
  return index_of(value, index);
}

int eval_prepared_subscript(RequestContext& ctx, const PreparedExpression& expression, int32_t& index,
                            RowView row) {
  std::string value;
  if (compute_prepared(ctx, expression, value, 1024, row) != 1) return 0;
  return index_of(value, index);
}

int eval_subscript(RequestContext& ctx, std::string_view reference, int32_t& index, RowView row) {
  std::string expression;
  return subscript_expression(reference, expression) ? eval_subscript_expression(ctx, expression, index, row)
                                                     : 0;
}

int get_variable_element(InterpreterContext& ctx, std::string& buffer, int32_t index, std::size_t size,
                         ValueMarks* marks) {
  TemplateVariable* variable = variable_table(ctx).find(buffer);
  if (!variable) return 0;
  const VariableElement* e = variable->element(index < 0 ? 0 : index);
  if (!e) return 0;
  const std::size_t max = size > 0 ? size - 1 : 0;
  buffer.assign(e->value, 0, cut_length(e->value, max));
  if (marks) {
    *marks = e->marks;
    if (e->value.size() > max) marks->mark_cut(max);
  }
  return 1;
}

int get_cookie(std::string& buffer, std::size_t size, const ReplyChannel& reply, ValueMarks* marks) {
  for (int32_t i = 0; i < reply.cookie_count && i < kMaxCookies; ++i) {
    const NameValue& c = reply.cookies[static_cast<std::size_t>(i)];
    if (c.name && equals_nocase(*c.name, buffer)) {
      std::string value = c.value.value_or(std::string());
      if (cut_to_fit(value, size > 0 ? size - 1 : 0) && marks) marks->mark_cut(size > 0 ? size - 1 : 0);
      buffer = std::move(value);
      return 1;
    }
  }
  return 0;
}

int is_plain_reference(std::string_view text) {
  Lexer lexer;
  std::string token;
  read_token(lexer, text, token);
  if (!is_identifier(token)) return 0;
  return read_token(lexer, text, token) == TOKEN_END || token == "[" ? 1 : 0;
}

}  // namespace vyx
