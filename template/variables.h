// Template variables of a request: named sparse arrays of texts, set by tags and read by expressions. The
// table also carries the evaluation's per-request scopes, the template layer's other request state.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/strings.h"
#include "template/request_scopes.h"
#include "template/row_view.h"
#include "template/value_marks.h"

namespace vyx {

struct InterpreterContext;
struct PreparedExpression;
struct RequestContext;
class ReplyChannel;

struct VariableElement {
  int32_t index = 0;
  std::string value;
  ValueMarks marks;  // its origin, and whether it was cut (see the SQL expansion)
};

// index -> place in a variable's elements, made once the variable has more elements than a scan reads
// quicker: most variables hold one value or a short list, and a map per variable would cost more than it
// saves. Held by pointer, so that a variable without one is small and moves in a few instructions.
class ElementPositions {
 public:
  using Map = std::unordered_map<int32_t, std::size_t>;
  bool empty() const { return !map_ || map_->empty(); }
  const Map* map() const { return map_.get(); }
  void add(int32_t index, std::size_t place) {
    if (!map_) map_ = std::make_unique<Map>();
    map_->emplace(index, place);
  }

 private:
  std::unique_ptr<Map> map_;
};

struct TemplateVariable {
  std::string name;
  std::vector<VariableElement> elements;  // in the order their indexes were first set
  ElementPositions positions;

  const VariableElement* element(int32_t index) const;
  VariableElement* element(int32_t index);
};

// Hash and equality of variable names ignoring ASCII case, as NocaseHash and NocaseEqual, but inline: every
// lookup of a variable hashes and compares its name.
struct VariableNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    std::size_t h = 14695981039346656037ull;  // FNV-1a over the lower-cased bytes
    for (const char c : s) {
      h ^= static_cast<unsigned char>(ascii_lower(c));
      h *= 1099511628211ull;
    }
    return h;
  }
};
struct VariableNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
  }
};

struct VariableTable {
  std::deque<TemplateVariable> list;  // in order of creation; a deque keeps references stable
  // The variables by name: open addressing over slots holding a place in list + 1 (0: a free slot), at least
  // twice as many slots as variables, a power of two. Adding a name allocates nothing until the slots grow,
  // and emptying frees nothing; empty when the list is.
  std::vector<uint32_t> by_name;
  EvalScopes scopes;
  // Variables of earlier requests, emptied, whose name and element list keep their memory for new ones.
  std::vector<TemplateVariable> spares;

  TemplateVariable* find(std::string_view name);
  // Forgets every variable and scope, keeping the memory of the list and the hash buckets and a few emptied
  // variables as spares.
  void clear();
  // A new variable of that name at the end of the list.
  TemplateVariable& add(std::string_view name);

 private:
  void index(std::size_t place);
};

// The request's table, installed on first use. A worker thread's table is kept for its next request once
// emptied, so that a request does not pay for building a table anew.
VariableTable& variable_table(InterpreterContext& ctx);

// Sets element `index` of the variable that the reference names ("name", "#name#", "#name[i]#": its first
// token); the reference's subscript is ignored. 1, or 0 when no memory is left.
int set_variable(InterpreterContext& ctx, std::string_view reference, std::string_view value, int32_t index,
                 ValueMarks marks = {});

// The name of the variable a reference names, as set_variable reads it.
std::string variable_name_of(std::string_view reference);

// The variable of that name, made empty when there is none. It stays where it is until the request ends.
TemplateVariable& named_variable(InterpreterContext& ctx, std::string_view name);

// set_variable with the name already read from the reference.
int set_named_variable(InterpreterContext& ctx, std::string_view name, std::string_view value, int32_t index,
                       ValueMarks marks = {});

// Sets the element that the reference names, evaluating its subscript. 1, or 0 when the subscript fails.
int set_variable_subscripted(RequestContext& ctx, std::string_view reference, std::string_view value,
                             RowView row = {}, ValueMarks marks = {});

// Sets an element of one variable: replaced when its index exists, else appended. 1.
int set_element(TemplateVariable& variable, int32_t index, std::string_view value, ValueMarks marks = {});

// Evaluates the subscript of "name[expression]..." into index. 1, or 0.
int eval_subscript(RequestContext& ctx, std::string_view reference, int32_t& index, RowView row = {});
// The two halves of eval_subscript: the subscript's expression ("#...#") read from the reference, which
// depends on its text alone (false when it has none), and the index that expression gives.
bool subscript_expression(std::string_view reference, std::string& expression);
int eval_subscript_expression(RequestContext& ctx, std::string_view expression, int32_t& index, RowView row);
// eval_subscript_expression of a parsed expression.
int eval_prepared_subscript(RequestContext& ctx, const PreparedExpression& expression, int32_t& index,
                            RowView row);

// Replaces the name in buffer by the text of element `index` (negative: 0), cut to size - 1. 1, or 0 with
// the buffer unchanged. `marks` receives the element's marks, and the cut when this one cuts it.
int get_variable_element(InterpreterContext& ctx, std::string& buffer, int32_t index, std::size_t size,
                         ValueMarks* marks = nullptr);

// Replaces the name in buffer by the value of the request cookie of that name, cut to size - 1. 1, or 0.
// `marks`, when given, receives the cut.
int get_cookie(std::string& buffer, std::size_t size, const ReplyChannel& reply, ValueMarks* marks = nullptr);

// 1 when the text is a name with nothing after it but an optional subscript.
int is_plain_reference(std::string_view text);

// Kinds of a variable reference: 0 a plain name (also between "#" marks), 1 with a subscript, 2 "name[]",
// -1 anything else.
int classify_variable_reference(std::string_view reference);

}  // namespace vyx
