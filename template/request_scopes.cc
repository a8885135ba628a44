// Per-request scopes of the evaluation, kept with the request's template variables.
#include "template/request_scopes.h"

#include <algorithm>

#include "runtime/request_context.h"
#include "template/variables.h"

namespace vyx {

EvalScopes& eval_scopes(InterpreterContext& ctx) {
  return variable_table(ctx).scopes;
}

RedactionScope::RedactionScope(InterpreterContext& ctx, bool active) : ctx_(ctx), active_(active) {
  // A count and not a flag: closing an inner scope leaves the outer one's redaction on.
  if (active_) ++eval_scopes(ctx_).redaction;
}

RedactionScope::~RedactionScope() {
  EvalScopes& s = eval_scopes(ctx_);
  // If the state was replaced while this was open, the count may be 0 already; at -1, the next
  // scope would bring it only to 0 and its values would be logged.
  if (active_ && s.redaction > 0) --s.redaction;
}

bool redaction_active(InterpreterContext& ctx) {
  return eval_scopes(ctx).redaction > 0;
}

PageClaim::PageClaim(InterpreterContext& ctx, std::string_view code) : ctx_(ctx) {
  std::vector<std::string>& pages = eval_scopes(ctx_).pages;
  claimed_ = std::find(pages.begin(), pages.end(), code) == pages.end();
  if (claimed_) pages.emplace_back(code);
}

PageClaim::~PageClaim() {
  // A refused claim added nothing; popping here would free the page still being written.
  if (!claimed_) return;
  std::vector<std::string>& pages = eval_scopes(ctx_).pages;
  if (!pages.empty()) pages.pop_back();
}

CallMarksFrame::CallMarksFrame(InterpreterContext& ctx) : ctx_(ctx) {
  std::vector<ValueMarks>& frames = eval_scopes(ctx_).call_arg_marks;
  frames.emplace_back();
  // Counted from 1, so this frame's index is depth_ - 1.
  depth_ = frames.size();
}

CallMarksFrame::~CallMarksFrame() {
  std::vector<ValueMarks>& frames = eval_scopes(ctx_).call_arg_marks;
  // Drops its own frame and those above it; a shorter list no longer holds the frame and is left
  // alone.
  if (frames.size() >= depth_) frames.resize(depth_ - 1);
}

ValueMarks CallMarksFrame::marks() const {
  const std::vector<ValueMarks>& frames = eval_scopes(ctx_).call_arg_marks;
  return frames.size() >= depth_ ? frames[depth_ - 1] : ValueMarks{};
}

void note_argument_marks(InterpreterContext& ctx, ValueMarks marks) {
  std::vector<ValueMarks>& frames = eval_scopes(ctx).call_arg_marks;
  if (!frames.empty()) frames.back() |= marks;
}

}  // namespace vyx
