/*
 * The read and the comment stripping use only plain strings; what the stripper found comes back as
 * notes, and applying them is the one step that touches the request's channel and log. A failed
 * read returns before that step.
 */
#include "template/loader.h"

#include "runtime/log.h"
#include "runtime/request_context.h"

namespace vyx {

void apply_strip_notes(RequestContext& ctx, const StripNotes& notes) {
  if (notes.holds_reply) ctx.channel.buffering = 1;
  for (int32_t i = 0; i < notes.comments; ++i) {
    log_write(ctx.thread_id, LOG_TRACE, "Meet Comments\n");
    log_write(ctx.thread_id, LOG_TRACE, "Out Comments\n");
  }
  // An open comment gets no "Out Comments" line, so one closed and one open comment log Meet, Out,
  // Meet.
  if (notes.unclosed_comment) log_write(ctx.thread_id, LOG_TRACE, "Meet Comments\n");
}

int strip_template_comments(RequestContext& ctx, std::string_view text, std::string& dst) {
  StripNotes notes;
  const int result = strip_comments(text, dst, notes);
  apply_strip_notes(ctx, notes);
  return result;
}

int load_template(RequestContext& ctx, std::string_view path, std::string& dst) {
  std::string raw;
  if (!read_text_file(path, raw)) return 0;
  return strip_template_comments(ctx, raw, dst);
}

}  // namespace vyx
