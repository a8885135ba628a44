#include "template/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "runtime/layer_seams.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/blocks.h"
#include "template/error_page.h"
#include "template/lexer.h"
#include "template/loader.h"
#include "template/tag_attributes.h"
#include "template/template_cache.h"
#include "template/variables.h"

namespace vyx {
namespace {

int exec_abort(RequestContext&, Lexer&, std::string_view, bool) {
  return TAG_STOP;
}

int exec_exit_loop(RequestContext&, Lexer& lexer, std::string_view text, bool) {
  skip_token(lexer, text);  // the tag's ">"
  return TAG_EXIT_LOOP;
}

int exec_rollback(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  if (ctx.transaction_state > 0) ctx.transaction_state = -ctx.transaction_state;
  skip_token(lexer, text);  // the tag's ">"
  return TAG_CONTINUE;
}

// A bell on the controlling terminal, when the server has one.
int exec_beep(RequestContext&, Lexer& lexer, std::string_view text, bool) {
  skip_token(lexer, text);  // the tag's ">"
  const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (tty >= 0) {
    [[maybe_unused]] ssize_t n = ::write(tty, "\a", 1);
    ::close(tty);
  }
  return TAG_CONTINUE;
}

using TagTable = std::unordered_map<std::string, TagRow, NocaseHash, NocaseEqual>;

TagTable make_core_tags() {
  TagTable table;
  table["vyxdbrollback"] = {exec_rollback};
  table["vyxabort"] = {exec_abort};
  table["vyxbeep"] = {exec_beep};
  table["vyxexitwhile"] = {exec_exit_loop};
  table["vyxexitfor"] = {exec_exit_loop};
  table["vyxwhile"] = {exec_while};
  table["vyxfor"] = {exec_for};
  table["vyxselectcase"] = {exec_select_case};
  table["vyxif"] = {exec_if};
  table["vyxelseif"] = {exec_if};  // an else-if branch runs as a new vyxif
  return table;
}

// Filled before the first request and only read afterwards, so lookups need no lock.
TagTable& tag_table() {
  static TagTable table = make_core_tags();
  return table;
}

// Writes ws and token when output is on. An empty text is not written: it changes nothing, neither the
// reply's packets nor held output.
void copy_out(RequestContext& ctx, bool output_on, std::string_view ws, std::string_view token) {
  if (!output_on) return;
  if (!ws.empty()) ctx.channel.reply_write(ws);
  if (!token.empty()) ctx.channel.reply_write(token);
}

// How long a text written now may be and still go out as writing its pieces one by one would send it: held
// output takes any length alike, the send buffer only what it still has room for.
std::size_t text_room(const ReplyChannel& reply, bool output_on) {
  if (!output_on || reply.buffering != 0) return std::string_view::npos;
  return kSendBufferSize - 1 -
         std::min<std::size_t>(static_cast<std::size_t>(reply.send_used()), kSendBufferSize - 1);
}

// A tag that is not the system's own: its start is copied, the rest follows as ordinary text.
int copy_foreign_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on,
                     const std::string& name) {
  if (name != "/") {
    copy_out(ctx, output_on, "<", "");
    copy_out(ctx, output_on, lexer.ws, name);
    return TAG_CONTINUE;
  }
  const std::string slash_ws = lexer.ws;
  std::string next;
  if (read_token(lexer, text, next) == TOKEN_END) return TAG_STOP;
  if (equals_nocase(next, "vyxdbquery")) {
    skip_token(lexer, text);  // the tag's ">"
    if (const auto run_last_query = layer_seams().run_last_query) run_last_query(ctx);
    return TAG_CONTINUE;
  }
  copy_out(ctx, output_on, "<", slash_ws);
  copy_out(ctx, output_on, "/", lexer.ws);
  copy_out(ctx, output_on, "", next);
  return TAG_CONTINUE;
}

// The Content-type header, once; held output gets its header when it is replayed, never one inside the body.
void send_header_unless_held(ReplyChannel& reply) {
  if (reply.buffering || reply.header_sent) return;
  reply.write_content_type_header(1);
  reply.header_sent = 1;
}

void write_open_failure(RequestContext& ctx, std::string_view path) {
  log_write(ctx.thread_id, LOG_ERROR, "Error: Open Template Failed\n");
  // The request's own template is named on the page as the client sent it, never by the server's path.
  if (ctx.template_path && *ctx.template_path == path)
    set_variable(ctx, "CurTemplateName__", ctx.template_name.value_or(""), 0, ValueMarks{true});
  ReplyChannel& reply = ctx.channel;
  send_header_unless_held(reply);
  if (write_error_page(ctx, msg::kTemplateUnavailable)) return;
  reply.reply_write("Error: Open template file: ");
  reply.reply_write(path);
  reply.reply_write(" Failed<BR>");
  reply.reply_write("Try to provide a correct Template file<BR>");
}

}  // namespace

void register_tag(std::string_view name, const TagRow& row) {
  tag_table()[std::string(name)] = row;
}

bool is_vyx_tag(std::string_view name) {
  return name.size() >= 3 && equals_nocase(name.substr(0, 3), "vyx");
}

namespace {

// What the runner found for the name of a kept tag, kept with the text's tokens: the table's rows stay where
// they are (rows are only replaced in place), so a pointer to one serves every later run of the tag.
const TagRow* kept_row(const Lexer& lexer, int32_t tag) {
  return static_cast<const TagRow*>(
      lexer.kept->tag_rows[static_cast<std::size_t>(tag)].load(std::memory_order_acquire));
}

void keep_row(const Lexer& lexer, int32_t tag, const TagRow& row) {
  lexer.kept->tag_rows[static_cast<std::size_t>(tag)].store(&row, std::memory_order_release);
}

// Runs a vyx tag's executor as the runner calls it; 1 when the level goes on.
int run_tag(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on, const TagRow& row,
            int& result) {
  if (row.hash_mode_zero) lexer.hash_mode = kHashExpressions;
  result = row.run(ctx, lexer, text, output_on);
  if (result == TAG_STOP) return 0;
  if (row.hash_mode_zero) lexer.hash_mode = kHashPlain;
  if (row.ends_level) {
    result = TAG_CONTINUE;
    return 0;
  }
  return result == TAG_EXIT_LOOP ? 0 : 1;
}

}  // namespace

int run_template_text(RequestContext& ctx, Lexer& lexer, std::string_view text, bool output_on) {
  if (text.empty()) return TAG_CONTINUE;
  lexer.hash_mode = kHashPlain;
  // A text without tags (a loop body or a branch of text only) goes out in one write.
  if (const std::string_view whole = take_whole_text(lexer, text, text_room(ctx.channel, output_on));
      !whole.empty()) {
    if (output_on) ctx.channel.reply_write(whole);
    return TAG_CONTINUE;
  }
  std::string token;
  int result = TAG_CONTINUE;
  TextRunStop stop;
  for (;;) {
    // Kept text that is only copied out goes in one write.
    const std::string_view run = take_text_run(lexer, text, text_room(ctx.channel, output_on), stop);
    if (!run.empty()) {
      if (output_on) ctx.channel.reply_write(run);
      if (stop.at_end) {
        take_text_end(lexer, text);
        return TAG_CONTINUE;
      }
      if (stop.tag < 0) continue;
    }
    // A kept tag whose name was found before is entered without reading its "<" and name again.
    const int32_t kept_tag = run.empty() ? kept_tag_at(lexer, text) : stop.tag;
    if (kept_tag >= 0) {
      if (const TagRow* row = kept_row(lexer, kept_tag)) {
        copy_out(ctx, output_on, kept_tag_space(lexer, text, kept_tag), "");
        enter_kept_tag(lexer, text, kept_tag);
        if (!run_tag(ctx, lexer, text, output_on, *row, result)) return result;
        continue;
      }
    }
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_CONTINUE;
    if (token != "<") {
      copy_out(ctx, output_on, lexer.ws, token);
      continue;
    }
    copy_out(ctx, output_on, lexer.ws, "");
    if (read_token(lexer, text, token) == TOKEN_END) return TAG_STOP;
    if (!is_vyx_tag(token)) {
      if (copy_foreign_tag(ctx, lexer, text, output_on, token) == TAG_STOP) return TAG_STOP;
      continue;
    }
    const auto row = tag_table().find(token);
    if (row == tag_table().end()) {
      copy_out(ctx, output_on, "<", "");
      copy_out(ctx, output_on, lexer.ws, token);
      continue;
    }
    if (kept_tag >= 0) keep_row(lexer, kept_tag, row->second);
    if (!run_tag(ctx, lexer, text, output_on, row->second, result)) return result;
  }
}

int run_template_file(RequestContext& ctx, std::string_view path) {
  log_line(ctx.thread_id, LOG_TRACE, "Template File is ", path);
  // Held by this run: the cache may drop or replace it meanwhile.
  const std::shared_ptr<const CompiledTemplate> loaded = load_compiled_template(path);
  if (!loaded) {
    write_open_failure(ctx, path);
    return TAG_STOP;
  }
  apply_strip_notes(ctx, loaded->notes);
  if (!loaded->complete) {
    // Nothing of this file runs; a reply that is not held still gets its header.
    log_line(ctx.thread_id, LOG_ERROR, "Error: template ends inside a comment: ", path);
    send_header_unless_held(ctx.channel);
    return TAG_STOP;
  }
  log_line(ctx.thread_id, LOG_TRACE, "Loaded template file: ", path);
  // The request's uploads are the template's now: it may move them or leave them for a later request.
  ctx.channel.upload_files.keep();
  send_header_unless_held(ctx.channel);
  Lexer lexer;
  const KeptTokensScope kept(lexer, &loaded->tokens, loaded->text);
  return run_template_text(ctx, lexer, loaded->text, true);
}

int run_request_template(RequestContext& ctx) {
  run_template_file(ctx, ctx.template_path ? std::string_view(*ctx.template_path) : std::string_view());
  ReplyChannel& reply = ctx.channel;
  if (!reply.buffering) return 1;
  reply.buffering = 0;
  if (ctx.location_header) {
    reply.reply_write(*ctx.location_header);
  } else if (ctx.cookie_headers) {
    reply.write_content_type_header(0);
    reply.reply_write(*ctx.cookie_headers);
    reply.reply_write("\n");
  } else {
    reply.write_content_type_header(1);
  }
  if (reply.held_output_overflowed())
    log_write(ctx.thread_id, LOG_ERROR,
              "Error: held output over its limit; the rest of the page was dropped\n");
  reply.replay_output_chunks();
  ctx.location_header.reset();
  ctx.cookie_headers.reset();
  return 1;
}

}  // namespace vyx
