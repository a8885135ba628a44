// Groups and group mail: vyxprint and vyxmail lay a query's rows out through the page author's row templates
// (row_templates.h), one level per nested print tag, each with its group header and footer; on a mail level
// every group becomes one mail in the spool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/row_templates.h"
#include "services/mail_spool.h"
#include "template/row_view.h"

namespace vyx {

struct QueryRecord;
struct RequestContext;
struct Lexer;

// Work sizes of the group texts and the mail fields; what does not fit is cut.
inline constexpr std::size_t kGroupTextSize = 32768;

// The mail attributes of a vyxmail level: templates expanded for the first row of each group (`type` is
// expanded when the tag is read and not used afterwards).
struct MailHeader {
  std::optional<std::string> from, to, subject, cc, type, attach, send_mode;
};

struct GroupLevel {
  GroupLevel() = default;
  ~GroupLevel();  // a mail begun and never committed leaves no spool file behind
  GroupLevel(const GroupLevel&) = delete;
  GroupLevel& operator=(const GroupLevel&) = delete;

  std::optional<std::string> group_field;  // expanded when the tag is read
  std::optional<std::string> head_text;    // written when the level opens
  std::optional<std::string> tail_text;    // written when it closes
  std::optional<std::string> last_value;   // the group field's value in the last row
  std::optional<std::string> file, password, preformat;
  bool is_open = false;
  bool same_group = false;  // this row continues the level's group (false: the group breaks)
  std::optional<MailHeader> mail;
  MailComposer composer;            // the open mail of a mail level; each level has its own
  std::optional<bool> uses_column;  // whether its texts name a column of the query written, once known
  PreparedRow head_row, tail_row;   // head_text and tail_text, prepared on their first row
};

// The levels of the print or mail tag being run, the outermost first (RequestContext::groups).
struct GroupStack {
  std::vector<std::unique_ptr<GroupLevel>> levels;
  const QueryRecord* query = nullptr;  // the query whose rows the levels are writing
  bool mail_failed = false;  // a mail of the tag was not spooled: the tag fails once its rows are out
};

// The two tags that lay rows out through templates.
enum class PrintTag { kPrint, kMail };

// The tag vyxprint or vyxmail, called after its name. 1 done, 0 failed.
int exec_vyxprint(RequestContext& ctx, Lexer& lexer, PrintTag tag, std::string_view text);

// One fetched row (more: false for the first row of the result, true afterwards); query and row may be null.
int group_out(RequestContext& ctx, bool more, const QueryRecord* query, const std::vector<std::string>* row);
// Closes every open level after the last row.
void clear_group_out(RequestContext& ctx, const QueryRecord* query);
// The print output of SQL execution (LayerSeams): a row of the query the print tag runs goes to group_out,
// a row of any other query nowhere; the end closes the open levels.
int write_query_row(RequestContext& ctx, const QueryRecord& query, const std::vector<std::string>& row,
                    int more);
void end_query_rows(RequestContext& ctx);
// The texts once, with variables only.
int queryless_out(RequestContext& ctx);

// Whether the row continues the level's group (and every group outside it).
bool same_value(RequestContext& ctx, bool more, std::size_t level, const QueryRecord* query,
                const std::vector<std::string>* row);
int email_header(RequestContext& ctx, std::size_t level, RowView row);
int include_group_file(RequestContext& ctx, bool in_mail, std::size_t level);
bool level_in_mail(RequestContext& ctx, std::size_t level);
int outer_group_level(std::size_t level, std::size_t& out);
// 1 when an expression token of the text is exactly a column name of the query (ignoring case).
int template_uses_column(std::string_view text, const QueryRecord* query);
int free_group(RequestContext& ctx);

// Print output: expands col_text entry 0 into the emptied buffer and writes it to the reply unless
// build_only. 1, or 0 for table output (another module's part). `marks`, when given, gathers the text's
// marks.
int replace_field_var(RequestContext& ctx, bool build_only, RowView row, std::string& buffer,
                      std::size_t size, ValueMarks* marks = nullptr);

}  // namespace vyx
