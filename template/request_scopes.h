// Scopes that one request's evaluation opens and closes: the redaction of secrets from the log, the error
// pages being written and the marks of a built-in call's result. Each is an RAII guard
// that finds its state through the request context, so nothing dangles if the state is replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/value_marks.h"

namespace vyx {

struct InterpreterContext;

// Stands in the log for a value that must not reach it.
inline constexpr std::string_view kRedactedMark = "********";

struct EvalScopes {
  int32_t redaction = 0;
  std::vector<std::string> pages;          // codes of the error pages being written
  std::vector<ValueMarks> call_arg_marks;  // per open built-in call: the marks of its arguments and result
};

EvalScopes& eval_scopes(InterpreterContext& ctx);

// While open, trace lines of the evaluation print kRedactedMark instead of texts and values.
class RedactionScope {
 public:
  RedactionScope(InterpreterContext& ctx, bool active);
  ~RedactionScope();
  RedactionScope(const RedactionScope&) = delete;
  RedactionScope& operator=(const RedactionScope&) = delete;

 private:
  InterpreterContext& ctx_;
  bool active_;
};
bool redaction_active(InterpreterContext& ctx);

// Marks an error page as being written; claimed() is false when the same code is already being written for
// this request, and the page must then not be written again.
class PageClaim {
 public:
  PageClaim(InterpreterContext& ctx, std::string_view code);
  ~PageClaim();
  PageClaim(const PageClaim&) = delete;
  PageClaim& operator=(const PageClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  InterpreterContext& ctx_;
  bool claimed_;
};

// Collects the marks of one built-in call's result: of outside origin, or cut, when any of its arguments is,
// or when the handler cut the value it hands back.
class CallMarksFrame {
 public:
  explicit CallMarksFrame(InterpreterContext& ctx);
  ~CallMarksFrame();
  CallMarksFrame(const CallMarksFrame&) = delete;
  CallMarksFrame& operator=(const CallMarksFrame&) = delete;
  bool outside() const { return marks().outside; }
  ValueMarks marks() const;

 private:
  InterpreterContext& ctx_;
  std::size_t depth_;
};
// Records an argument's marks, or the cut of the value handed back, in the innermost open call; nothing when
// no call is open.
void note_argument_marks(InterpreterContext& ctx, ValueMarks marks);

}  // namespace vyx
