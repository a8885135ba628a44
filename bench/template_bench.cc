// In-process template runs: the loader and the runner over typical templates, output held in memory, no
// socket. The pages of the peer kit (hello and 100 rows from SQLite) run as a request runs them: a fresh
// request context, the template taken from the loaded-template cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "database/data_source.h"
#include "database/groups.h"
#include "database/odbc.h"
#include "database/query_record.h"
#include "database/register.h"
#include "functions/register.h"
#include "runtime/config.h"
#include "runtime/layer_seams.h"
#include "runtime/request_context.h"
#include "template/language_tags.h"
#include "template/lexer.h"
#include "template/loader.h"
#include "template/runner.h"
#include "tests/support/odbc_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// A small page: text, a comment, expressions and a short loop.
constexpr const char* kSmallPage =
    "<HTML><BODY>\n<!-- a comment -->\n<H1>Title</H1>\n"
    "<vyxif #1 + 1 = 2#><P>yes</P><vyxelse><P>no</P></vyxif>\n"
    "<UL><vyxfor i = 1 to 5><LI>item</LI></vyxfor></UL>\n"
    "<vyxselectcase \"b\"><vyxcase \"a\">a<vyxcase \"b\">b</vyxselectcase>\n</BODY></HTML>\n";

// A loop of 100 passes that sets and tests a variable on each.
constexpr const char* kLoopPage =
    "<vyxset total = 0>"
    "<vyxfor i = 1 to 100><vyxset total = #total + i#><vyxif #total % 2 = "
    "0#>even<vyxelse>odd</vyxif></vyxfor>";

// The peer kit's two pages.
constexpr const char* kHelloPage =
    "<vyxset name = \"world\"><vyxset a = 6><vyxset b = 7><vyxset #items[]# = \",alpha,beta,gamma\">"
    "<!DOCTYPE html>\n<html><head><title>Hello</title></head>\n<body>\n"
    "<vyxprint><h1>Hello, #name#!</h1>\n<p>#a# * #b# = #a * b#</p></vyxprint>\n"
    "<ul><vyxfor i = 1 to 3>\n<vyxprint><li>#i#. #items[i - 1]#</li></vyxprint></vyxfor>\n</ul>\n"
    "</body></html>\n";

constexpr const char* kRowTemplate = "<tr><td>#id#</td><td>#name#</td><td>#city#</td></tr>\n";

std::string rows_page() {
  return std::string(
             "<vyxdbquery name=\"people\" datasource=\"Bench\" "
             "sql=\"SELECT id, name, city FROM people ORDER BY id LIMIT 100\"><!DOCTYPE html>\n"
             "<html><head><title>People</title></head>\n<body>\n<table>\n<vyxprint query=\"people\">") +
         kRowTemplate + "</vyxprint></table>\n</body></html>\n";
}

// The same 100 rows as an HTML vyxprinttable with a header row.
constexpr const char* kTablePage =
    "<vyxdbquery name=\"people\" datasource=\"Bench\" "
    "sql=\"SELECT id, name, city FROM people ORDER BY id LIMIT 100\"><!DOCTYPE html>\n"
    "<html><head><title>People</title></head>\n<body>\n<vyxprinttable query=\"people\" htmltable border>"
    "<vyxprinttablecol width=10 align=right header=\"Id\" text=\"#id#\">"
    "<vyxprinttablecol width=50 header=\"Name\" text=\"<b>#name#</b>\">"
    "<vyxprinttablecol width=40 header=\"City\" text=\"#city#\"></vyxprinttable>\n</body></html>\n";
// 1,000 rows, each calling five built-in functions.
constexpr const char* kFunctionsPage =
    "<vyxdbquery name=\"people\" datasource=\"Bench\" sql=\"SELECT id, name, city FROM people ORDER BY id\">"
    "<table>\n<vyxprint query=\"people\"><tr><td>#Len(name)#</td><td>#StrReplace(name, \"Person\", "
    "\"P\")#</td>"
    "<td>#DateFormat(\"1997-05-03\")#</td><td>#NumberFormat(id * "
    "1000)#</td><td>#HTMLEditFormat(city)#</td></tr>\n"
    "</vyxprint></table>\n";

// The value list of one column of a table of one-digit values, in one expression.
std::string value_list_page(const std::string& table) {
  return "<vyxdbquery name=\"d\" datasource=\"Bench\" sql=\"SELECT v FROM " + table +
         "\"><vyxprint>[#Len(ValueList(d.v))#]</vyxprint>";
}

// The program folder: configuration, the pages as files and the SQLite database of the rows page.
struct Site {
  vyx::test::TempDir dir;
  bool database_ok = false;

  Site() {
    vyx::config_set_program_dir(dir.path());
    vyx::config_load(true);
    vyx::register_language_tags();
    vyx::register_database_tags();
    vyx::register_builtin_functions();
    vyx::LayerSeams seams;
    vyx::add_database_seams(seams);
    vyx::install_layer_seams(seams);
    dir.write("small.vtp", kSmallPage);
    dir.write("hello.vtp", kHelloPage);
    dir.write("rows.vtp", rows_page());
    dir.write("table.vtp", kTablePage);
    dir.write("functions.vtp", kFunctionsPage);
    dir.write("valuelist.vtp", value_list_page("digits"));
    dir.write("refused.vtp", value_list_page("many"));
    database_ok = make_database();
    // A file changed less than two seconds before it was read is read again on its next use (the cache's
    // guard against coarse file times): wait, so that the runs measure the kept templates.
    ::sleep(3);
  }

  std::string path(const char* name) const { return dir.file(name); }

  bool make_database() {
    vyx::test::OdbcConfig::instance().add_sqlite_file("Bench", dir.file("bench.db"));
    auto conn =
        vyx::OdbcConnection::connect(vyx::OdbcEnvironment::create(), "Bench", nullptr, nullptr, 10, nullptr);
    if (!conn) return false;
    std::vector<std::string> statements = {
        "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, city TEXT)",
        "CREATE TABLE digits (v INTEGER)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
        "INSERT INTO digits SELECT i % 10 FROM n",
        "CREATE TABLE many (v INTEGER)",
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO many SELECT i % 10 FROM n"};
    for (int i = 1; i <= 1000; ++i) {
      const std::string n = std::to_string(i);
      statements.push_back("INSERT INTO people VALUES (" + n + ", 'Person " + n + "', 'City " +
                           std::to_string(i % 37) + "')");
    }
    for (const std::string& sql : statements) {
      vyx::OdbcStatement stmt(conn->handle());
      if (!vyx::odbc_ok(stmt.execute(sql, {}))) return false;
    }
    vyx::DataSourceEntry source;
    source.name = "Bench";
    vyx::config_update([&](vyx::ServerConfig& cfg) { cfg.data_sources = {source}; });
    vyx::connect_all_data_sources();
    return true;
  }
};

Site& site() {
  static Site s;
  return s;
}

// A new request context as a worker makes one: in memory kept between requests, built without clearing it
// first (every member has its initialiser), destroyed at the end of the request.
class FreshContext {
 public:
  FreshContext() : ctx_(new (storage().bytes) vyx::RequestContext) {}
  ~FreshContext() { ctx_->~RequestContext(); }
  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;
  vyx::RequestContext* operator->() { return ctx_; }
  vyx::RequestContext& operator*() { return *ctx_; }

 private:
  struct Storage {
    alignas(vyx::RequestContext) std::byte bytes[sizeof(vyx::RequestContext)];
  };
  static Storage& storage() {
    static const auto kept = std::make_unique<Storage>();
    return *kept;
  }
  vyx::RequestContext* ctx_;
};

std::string held_reply(const vyx::RequestContext& ctx) {
  std::string text;
  for (const vyx::OutputChunk& chunk : ctx.channel.chunks()) text.append(chunk.view());
  return text;
}

// Strips comments once, then runs the text with output held, as a request would.
void run_page(benchmark::State& state, const char* page) {
  site();
  std::string text;
  {
    auto ctx = std::make_unique<vyx::RequestContext>();
    vyx::strip_template_comments(*ctx, page, text);
  }
  for (auto _ : state) {
    FreshContext ctx;
    ctx->channel.buffering = 1;
    vyx::Lexer lexer;
    benchmark::DoNotOptimize(vyx::run_template_text(*ctx, lexer, text, 1));
  }
}

void BM_SmallPage(benchmark::State& state) {
  run_page(state, kSmallPage);
}
BENCHMARK(BM_SmallPage);

void BM_LoopOf100(benchmark::State& state) {
  run_page(state, kLoopPage);
}
BENCHMARK(BM_LoopOf100);

void BM_LoadSmallPage(benchmark::State& state) {
  site();
  for (auto _ : state) {
    auto ctx = std::make_unique<vyx::RequestContext>();
    std::string text;
    benchmark::DoNotOptimize(vyx::strip_template_comments(*ctx, kSmallPage, text));
  }
}
BENCHMARK(BM_LoadSmallPage);

// A template file run as a request runs it: a new context, the file checked and taken from the cache.
void run_file(benchmark::State& state, const char* name) {
  const std::string path = site().path(name);
  for (auto _ : state) {
    FreshContext ctx;
    ctx->channel.buffering = 1;
    benchmark::DoNotOptimize(vyx::run_template_file(*ctx, path));
  }
}

void BM_SmallPageFile(benchmark::State& state) {
  run_file(state, "small.vtp");
}
BENCHMARK(BM_SmallPageFile);

void BM_HelloPage(benchmark::State& state) {
  run_file(state, "hello.vtp");
}
BENCHMARK(BM_HelloPage);

// The whole rows page: the query runs and its 100 rows are fetched from SQLite on every pass.
void BM_Rows100Page(benchmark::State& state) {
  if (!site().database_ok) {
    state.SkipWithError("no SQLite data source");
    return;
  }
  run_file(state, "rows.vtp");
}
BENCHMARK(BM_Rows100Page);

// The rows of the rows page as a table: the query runs and the table is written on every pass.
void BM_Table100Page(benchmark::State& state) {
  if (!site().database_ok) {
    state.SkipWithError("no SQLite data source");
    return;
  }
  auto ctx = std::make_unique<vyx::RequestContext>();
  ctx->channel.buffering = 1;
  vyx::run_template_file(*ctx, site().path("table.vtp"));
  const std::string page = held_reply(*ctx);
  std::size_t rows = 0;
  for (std::size_t at = page.find("<TR>"); at != std::string::npos; at = page.find("<TR>", at + 1)) ++rows;
  if (rows != 101 || page.find("</TABLE>") == std::string::npos) {
    state.SkipWithError("the table page lacks its header and 100 rows");
    return;
  }
  run_file(state, "table.vtp");
}
BENCHMARK(BM_Table100Page);

// A page of the database, run as a request runs it once its reply holds `expected`.
void run_checked_file(benchmark::State& state, const char* name, std::string_view expected) {
  if (!site().database_ok) {
    state.SkipWithError("no SQLite data source");
    return;
  }
  auto ctx = std::make_unique<vyx::RequestContext>();
  ctx->channel.buffering = 1;
  vyx::run_template_file(*ctx, site().path(name));
  if (held_reply(*ctx).find(expected) == std::string::npos) {
    state.SkipWithError("the page's reply is not the one expected");
    return;
  }
  run_file(state, name);
}

// The five functions on each of 1,000 rows, the rows fetched from SQLite on every pass.
void BM_Functions1000Rows(benchmark::State& state) {
  run_checked_file(state, "functions.vtp",
                   "<tr><td>8</td><td>P 1</td><td>03/05/97</td><td>1,000</td><td>City 1</td></tr>");
}
BENCHMARK(BM_Functions1000Rows);

// ValueList of 4,096 one-digit values: 8,191 characters, the longest list that fits.
void BM_ValueList4096(benchmark::State& state) {
  run_checked_file(state, "valuelist.vtp", "[8191]");
}
BENCHMARK(BM_ValueList4096);

// ValueList over 10,000 rows: refused once the list passes 8,191 characters.
void BM_ValueListRefused10000(benchmark::State& state) {
  run_checked_file(state, "refused.vtp", "[]");
}
BENCHMARK(BM_ValueListRefused10000);

// The rows the print level of the rows page received, caught once through the row seam.
struct FetchedRows {
  vyx::QueryRecord query;
  std::vector<std::vector<std::string>> rows;
  std::string page;  // the reply of the whole page, to check the render against
};

FetchedRows* g_catching = nullptr;
int (*g_real_group_out)(vyx::RequestContext&, const vyx::QueryRecord&, const std::vector<std::string>&,
                        int) = nullptr;

int catch_row(vyx::RequestContext& ctx, const vyx::QueryRecord& query, const std::vector<std::string>& row,
              int more) {
  if (g_catching != nullptr) {
    if (g_catching->rows.empty()) g_catching->query = query;
    g_catching->rows.push_back(row);
  }
  return g_real_group_out(ctx, query, row, more);
}

bool fetch_rows_once(FetchedRows& out) {
  vyx::LayerSeams seams = vyx::layer_seams();
  const vyx::LayerSeams saved = seams;
  g_real_group_out = seams.write_query_row;
  seams.write_query_row = &catch_row;
  vyx::install_layer_seams(seams);
  g_catching = &out;
  auto ctx = std::make_unique<vyx::RequestContext>();
  ctx->channel.buffering = 1;
  vyx::run_template_file(*ctx, site().path("rows.vtp"));
  out.page = held_reply(*ctx);
  g_catching = nullptr;
  vyx::install_layer_seams(saved);
  return out.rows.size() == 100;
}

// The print level of the rows page over rows fetched beforehand: what the page costs beyond the database's
// own fetch. The level is made as the print tag makes it, and each row is handed to it as a fetch would.
// The characters held; the held text itself into `text` when asked for (a request replays the chunks, it
// never joins them).
std::size_t render_rows(const FetchedRows& fetched, std::string* text = nullptr) {
  FreshContext ctx;
  ctx->channel.buffering = 1;
  ctx->groups = vyx::LayerState<vyx::GroupStack>(new vyx::GroupStack, [](vyx::GroupStack* g) { delete g; });
  auto level = std::make_unique<vyx::GroupLevel>();
  level->head_text = kRowTemplate;
  ctx->groups->levels.push_back(std::move(level));
  vyx::QueryRecord query = fetched.query;
  query.in_output = true;
  ctx->groups->query = &query;
  bool more = false;
  for (const std::vector<std::string>& row : fetched.rows) {
    vyx::group_out(*ctx, more, &query, &row);
    query.values = row;
    more = true;
  }
  vyx::clear_group_out(*ctx, &query);
  if (text != nullptr) *text = held_reply(*ctx);
  std::size_t held = 0;
  for (const vyx::OutputChunk& chunk : ctx->channel.chunks()) held += chunk.view().size();
  return held;
}

void BM_Rows100Render(benchmark::State& state) {
  if (!site().database_ok) {
    state.SkipWithError("no SQLite data source");
    return;
  }
  static FetchedRows fetched;
  static const bool caught = fetch_rows_once(fetched);
  std::string rendered;
  if (caught) render_rows(fetched, &rendered);
  if (!caught || fetched.page.find(rendered) == std::string::npos) {
    state.SkipWithError("the render differs from the page's rows");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(render_rows(fetched));
}
BENCHMARK(BM_Rows100Render);

}  // namespace

BENCHMARK_MAIN();
