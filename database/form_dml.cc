#include "database/form_dml.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "database/data_source.h"
#include "database/form_validation.h"
#include "database/sql_error.h"
#include "database/sql_exec.h"
#include "database/statement_kind.h"
#include "platform/clock.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/message_codes.h"
#include "runtime/plain_file.h"
#include "runtime/request_context.h"
#include "runtime/strings.h"
#include "template/expand.h"
#include "template/lexer.h"
#include "template/runner.h"
#include "template/sql_compose.h"
#include "template/template_paths.h"

namespace vyx {
namespace {

// Attribute values of the tags: the control texts, and the longer column filter.
constexpr std::size_t kControlLimit = 1023;
constexpr std::size_t kFormFieldsLimit = 2047;

std::string_view text_of(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

// The first request variable of each name (URL variables come first), found in one pass.
class RequestValues {
 public:
  explicit RequestValues(const RequestContext& ctx) {
    const ReplyChannel& reply = ctx.channel;
    for (int32_t i = 0; i < reply.var_count; ++i) {
      if (reply.vars[i].name) first_.try_emplace(*reply.vars[i].name, &reply.vars[i]);
    }
  }
  // nullptr when no variable has the name.
  const NameValue* find(std::string_view name) const {
    const auto it = first_.find(name);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const NameValue*, NocaseHash, NocaseEqual> first_;
};

// A statement being built: the text the driver runs, its parameters, and the text the log shows.
struct Statement {
  std::string sql;
  std::vector<std::string> params;
  std::string display;

  void add_text(std::string_view text) {
    sql += text;
    display += text;
  }
  void add_literal(const SqlLiteral& literal) {
    sql += literal.sql;
    if (literal.param) params.push_back(*literal.param);
    display += literal.display;
  }
};

struct Column {
  std::string name;
  int16_t type;
};

struct TableColumns {
  std::vector<Column> all;     // every column of the table, for the types of its keys
  std::vector<Column> chosen;  // those the formfields filter lets through
};

bool is_text_type(int16_t type) {
  switch (type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return true;
    default:
      return false;
  }
}

bool is_number_type(int16_t type) {
  return (type >= SQL_NUMERIC && type <= SQL_DOUBLE) || type == SQL_BIGINT || type == SQL_TINYINT ||
         type == SQL_BIT;
}

// A number as a person types it into a form: blanks around it dropped and one leading "+" taken (never one
// before a "-"), so that only what is left must have the strict shape.
std::string_view typed_number(std::string_view value) {
  while (!value.empty() && is_c_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_c_space(value.back())) value.remove_suffix(1);
  if (value.starts_with('+') && !value.substr(1).starts_with('-')) value.remove_prefix(1);
  return value;
}

// The ODBC escape of a date or time column ("d", "t" or "ts"); nullptr for other types. Both the older and
// the current type codes are known.
const char* datetime_escape(int16_t type) {
  switch (type) {
    case SQL_DATE:
    case SQL_TYPE_DATE:
      return "d";
    case SQL_TIME:
    case SQL_TYPE_TIME:
      return "t";
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
      return "ts";
    default:
      return nullptr;
  }
}

bool is_hex_text(std::string_view value) {
  if (value.empty() || value.size() % 2 != 0) return false;
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string quoted_for_display(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += "'";
  return out;
}

void write_plain(RequestContext& ctx, std::string_view text) {
  ctx.channel.reply_write(text);
}

// A table the client chose (the form controls, or a tag's table name of outside origin) must be listed for
// forms on its data source; without the listing a client could write any table through any page.
int form_table_allowed(RequestContext& ctx, std::string_view datasource, std::string_view table, int kind) {
  if (form_table_listed(*config_snapshot(), datasource, table)) return 1;
  log_line(ctx.thread_id, LOG_ERROR, "Error: the form's table is not listed in SQLFormTables of data source ",
           datasource);
  database_error_page(ctx, kind == SQL_KIND_INSERT ? msg::kInsertNotAllowed : msg::kUpdateNotAllowed);
  return 0;
}

// The names of a formfields filter, split at commas and blanks; a column passes only by its whole name.
std::unordered_set<std::string_view, NocaseHash, NocaseEqual> filter_names(std::string_view filter) {
  std::unordered_set<std::string_view, NocaseHash, NocaseEqual> names;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= filter.size(); ++i) {
    const bool separator = i == filter.size() || filter[i] == ',' || filter[i] == ' ' || filter[i] == '\t' ||
                           filter[i] == '\r' || filter[i] == '\n';
    if (!separator) continue;
    if (i > start) names.insert(filter.substr(start, i - start));
    start = i + 1;
  }
  return names;
}

// A form that gives no value for a column it may write: nothing is run, and the page says so as the form's
// other failures do.
int refuse_nothing_to_write(RequestContext& ctx, std::string_view table) {
  log_line(ctx.thread_id, LOG_ERROR, "Error: The form gives no value for a column it may write in table ",
           table);
  write_plain(ctx, "No form value for a column of the table<BR>");
  return 0;
}

// The table's columns from the catalogue. A table the catalogue does not know is refused with its page,
// unless the catalogue already wrote one.
int read_columns(RequestContext& ctx, std::string_view table, TableColumns& out) {
  DatabaseSession& session = database_session(ctx);
  const std::string earlier_code = session.last_error_code;
  session.last_error_code.clear();
  std::vector<std::string> names;
  std::vector<int16_t> types;
  if (!column_names(ctx, std::nullopt, table, names, types)) {
    if (session.last_error_code.empty()) {
      session.last_error_code = earlier_code;
      return refuse_statement(ctx, "the table is unknown to the data source");
    }
    return 0;
  }
  session.last_error_code = earlier_code;
  const std::optional<std::string>& filter = ctx.formfields;
  const auto listed = filter_names(filter ? std::string_view(*filter) : std::string_view());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.all.push_back({names[i], types[i]});
    if (!filter || listed.contains(names[i])) out.chosen.push_back(out.all.back());
  }
  return out.chosen.empty() ? refuse_nothing_to_write(ctx, table) : 1;
}

void log_statement(RequestContext& ctx, const Statement& stmt) {
  log_line(ctx.thread_id, LOG_TRACE, "DML=", stmt.display);
}

int execute_logged(RequestContext& ctx, const Statement& stmt, int32_t kind) {
  ctx.dml_log.push_back(stmt.display);
  if (!check_dml_right(ctx, text_of(ctx.datasource), kind)) return 0;
  const int64_t started = steady_ms();
  const int ok = exec_statement_counted(ctx, stmt.sql, stmt.params);
  add_sql_ticks(ctx, started);
  return ok;
}

int form_insert(RequestContext& ctx, std::string_view table, const TableColumns& columns) {
  log_trace(ctx.thread_id, "Is SQL_Insert\n");
  const RequestValues values(ctx);
  Statement names, literals;
  for (const Column& column : columns.chosen) {
    const NameValue* var = values.find(column.name);
    if (var == nullptr || text_of(var->value).empty()) continue;
    SqlLiteral literal;
    if (!sql_literal(ctx, column.type, *var->value, literal)) return 0;
    if (!names.sql.empty()) {
      names.add_text(",");
      literals.add_text(",");
    }
    names.add_text(column.name);
    literals.add_literal(literal);
  }
  Statement stmt;
  stmt.add_text("INSERT INTO ");
  stmt.add_text(table);
  stmt.add_text(" (");
  stmt.add_text(names.sql);
  stmt.add_text(")\n VALUES (");
  stmt.sql += literals.sql;
  stmt.display += literals.display;
  stmt.params = std::move(literals.params);
  stmt.add_text(")\n");
  log_statement(ctx, stmt);
  if (names.sql.empty()) return refuse_nothing_to_write(ctx, table);
  return execute_logged(ctx, stmt, SQL_KIND_INSERT);
}

// The catalogue type of a key's column; a key listed without its column compares as text.
int16_t key_type(const TableColumns& columns, std::string_view name) {
  for (const Column& column : columns.all) {
    if (equals_nocase(column.name, name)) return column.type;
  }
  return SQL_VARCHAR;
}

bool is_key(const std::vector<std::string>& keys, std::string_view name) {
  for (const std::string& key : keys) {
    if (equals_nocase(key, name)) return true;
  }
  return false;
}

int form_update(RequestContext& ctx, std::string_view table, const TableColumns& columns) {
  log_trace(ctx.thread_id, "Is SQL_Update\n");
  std::vector<std::string> keys;
  if (!primary_keys(ctx, table, keys)) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: No Primary keys\n");
    write_plain(ctx, "No primary keys<BR>");
    return 0;
  }
  if (!all_keys_valued(ctx, keys)) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: Not All Primary_keys have valued\n");
    write_plain(ctx, "Not all primary keys with value<BR>");
    return 0;
  }
  log_trace(ctx.thread_id, "All Primary_keys have valued\n");
  const RequestValues values(ctx);
  Statement set;
  for (const Column& column : columns.chosen) {
    if (is_key(keys, column.name)) continue;
    const NameValue* var = values.find(column.name);
    if (var == nullptr) continue;
    SqlLiteral literal;
    if (!sql_literal(ctx, column.type, text_of(var->value), literal)) return 0;
    if (!set.sql.empty()) set.add_text(",");
    set.add_text(column.name);
    set.add_text("=");
    set.add_literal(literal);
  }
  log_line(ctx.thread_id, LOG_TRACE, "UPDATE SET FINISHED: ", set.display);
  if (set.sql.empty()) {
    log_line(ctx.thread_id, LOG_TRACE, "Error DML Statement: ", set.display);
    return refuse_nothing_to_write(ctx, table);
  }
  Statement where;
  for (const std::string& key : keys) {
    SqlLiteral literal;
    if (!sql_literal(ctx, key_type(columns, key), text_of(values.find(key)->value), literal)) return 0;
    if (!where.sql.empty()) where.add_text(" AND ");
    where.add_text(table);
    where.add_text(".");
    where.add_text(key);
    where.add_text("=");
    where.add_literal(literal);
  }
  log_line(ctx.thread_id, LOG_TRACE, "UPDATE WHERE FINISHED = ", where.display);
  Statement stmt;
  stmt.add_text("UPDATE ");
  stmt.add_text(table);
  stmt.add_text(" SET ");
  stmt.sql += set.sql;
  stmt.display += set.display;
  stmt.add_text("\n WHERE ");
  stmt.sql += where.sql;
  stmt.display += where.display;
  stmt.add_text("\n");
  stmt.params = std::move(set.params);
  stmt.params.insert(stmt.params.end(), where.params.begin(), where.params.end());
  log_statement(ctx, stmt);
  return execute_logged(ctx, stmt, SQL_KIND_UPDATE);
}

// form_dml, with the origin of its controls: a table and a data source the template wrote itself need no
// listing.
int run_form_statement(RequestContext& ctx, int kind, bool table_from_template,
                       bool datasource_from_template) {
  if (kind != SQL_KIND_INSERT && kind != SQL_KIND_UPDATE) return 0;
  if (text_of(ctx.datasource).empty()) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: No Data Source Name\n");
    write_plain(ctx, "No Data Source Name<BR>");
    return 0;
  }
  if (!database_allowed(ctx)) return 0;
  // The controls may change while the form runs (a page's expressions); work on copies.
  const std::string datasource(*ctx.datasource);
  const std::string table(text_of(ctx.tablename));
  if (!use_data_source(ctx, datasource, !datasource_from_template)) return 0;
  const bool template_chose_both = table_from_template && datasource_from_template;
  if (!template_chose_both && !form_table_allowed(ctx, datasource, table, kind)) return 0;
  TableColumns columns;
  if (!read_columns(ctx, table, columns)) return 0;
  return kind == SQL_KIND_INSERT ? form_insert(ctx, table, columns) : form_update(ctx, table, columns);
}

// A next page that is a template would be sent as its source, with its SQL and any password in it.
bool is_template_file(const ServerConfig& config, std::string_view path) {
  const std::string_view ext = config.tmp_extension;
  return !ext.empty() && path.size() > ext.size() && path[path.size() - ext.size() - 1] == '.' &&
         equals_nocase(path.substr(path.size() - ext.size()), ext);
}

// The control an attribute of the tags sets, with the longest value it takes.
std::optional<std::string>* tag_control(RequestContext& ctx, std::string_view name, std::size_t& limit) {
  limit = kControlLimit;
  if (equals_nocase(name, "datasource")) return &ctx.datasource;
  if (equals_nocase(name, "tablename")) return &ctx.tablename;
  if (equals_nocase(name, "tableowner")) return &ctx.tableowner;
  if (equals_nocase(name, "tablequalifier")) return &ctx.tablequalifier;
  limit = kFormFieldsLimit;
  if (equals_nocase(name, "formfields")) return &ctx.formfields;
  return nullptr;
}

int exec_dbinsert(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return vyx_dml(ctx, lexer, text, SQL_KIND_INSERT);
}

int exec_dbupdate(RequestContext& ctx, Lexer& lexer, std::string_view text, bool) {
  return vyx_dml(ctx, lexer, text, SQL_KIND_UPDATE);
}

}  // namespace

int sql_literal(RequestContext& ctx, int16_t sql_type, std::string_view value, SqlLiteral& out) {
  out = SqlLiteral{};
  if (is_text_type(sql_type)) {
    out.sql = "?";
    out.param = std::string(value);
    out.display = quoted_for_display(value);
    return 1;
  }
  if (const char* escape = datetime_escape(sql_type)) {
    if (!SqlComposer::is_date_time_value(value))
      return refuse_statement(ctx, "a date or time value has no date or time shape");
    out.sql = std::string("{") + escape + " '" + std::string(value) + "'}";
  } else if (is_number_type(sql_type)) {
    const std::string_view number = typed_number(value);
    out.sql = SqlComposer::is_strict_number(number) ? std::string(number) : "NULL";
  } else if (sql_type == SQL_BINARY && is_hex_text(value)) {
    out.sql = "X'" + std::string(value) + "'";
  } else {
    out.sql = "NULL";
  }
  out.display = out.sql;
  return 1;
}

int all_keys_valued(const RequestContext& ctx, const std::vector<std::string>& keys) {
  const RequestValues values(ctx);
  for (const std::string& key : keys) {
    const NameValue* var = values.find(key);
    if (var == nullptr || text_of(var->value).empty()) return 0;
  }
  return 1;
}

int form_dml(RequestContext& ctx, int kind) {
  return run_form_statement(ctx, kind, false, false);
}

int vyx_dml(RequestContext& ctx, Lexer& lexer, std::string_view text, int kind) {
  log_trace(ctx.thread_id, "Into Vyx_Dml\n");
  std::string token;
  // Only a table name and a data source this tag writes from template text are the template's choice; one it
  // leaves to the controls may be the client's, and either alone would let the client write where the
  // template never meant to.
  bool table_from_template = false;
  bool datasource_from_template = false;
  for (;;) {
    if (read_token(lexer, text, token) == TOKEN_END) return 0;
    if (token == ">") break;
    std::size_t limit = 0;
    std::optional<std::string>* control = tag_control(ctx, token, limit);
    if (control == nullptr) continue;
    if (read_token(lexer, text, token) == TOKEN_END || token != "=") return 0;
    std::string value;
    if (read_value_token(lexer, text, false, value, limit) == TOKEN_END) return 0;
    ValueMarks marks;
    if (!expand_expressions(ctx, ExpandMode::kPlain, value, limit + 1, {}, nullptr, &marks)) return 0;
    if (control == &ctx.tablename) table_from_template = !marks.outside;
    if (control == &ctx.datasource) datasource_from_template = !marks.outside;
    *control = std::move(value);
  }
  log_trace(ctx.thread_id, "Call Form_DML\n");
  return run_form_statement(ctx, kind, table_from_template, datasource_from_template);
}

void write_success_page(RequestContext& ctx) {
  const std::string_view next = text_of(ctx.nextpage);
  if (next.empty()) {
    write_plain(ctx, "<B>What you submitted has been executed successfully</B><BR>");
    return;
  }
  // The name comes from the client: it resolves like a template name, confined to the template paths.
  const std::shared_ptr<const ServerConfig> config = config_snapshot();
  const std::optional<std::string> path = map_template_name(*config, next, false);
  if (!path) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: the next page is outside the template paths\n");
    return;
  }
  if (is_template_file(*config, *path)) {
    log_write(ctx.thread_id, LOG_ERROR, "Error: the next page is a template\n");
    database_error_page(ctx, msg::kTemplateUnavailable);
    return;
  }
  copy_plain_file(ctx, *path);
}

int run_form_action(RequestContext& ctx, int action) {
  if (!form_dml(ctx, action)) return 0;
  write_success_page(ctx);
  return 1;
}

void register_form_tags() {
  register_tag("vyxdbinsert", TagRow{&exec_dbinsert});
  register_tag("vyxdbupdate", TagRow{&exec_dbupdate});
}

}  // namespace vyx
