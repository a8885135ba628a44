// A real HTTP server (lighttpd with mod_cgi) with the CGI relay in front of the server, fetched with curl: a
// GET, a POST form, a cookie and an upload arrive as the request's variables, over TCP and over the pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/config.h"
#include "runtime/request_context.h"
#include "runtime/server.h"
#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// Shows what the request held, one line each; an upload with its content.
void echo_request(RequestContext& ctx, const std::string& upload_dir) {
  // Writes the request back as plain text in a fixed order (method, query, variables, cookies,
  // uploads), so that each test can compare the whole body with one string.
  ReplyChannel& ch = ctx.channel;
  // This branch sends no header at all, leaving the content type to the relay. It has to end the
  // reply itself before returning.
  if (ch.get_url_variable("noheader")) {
    ch.reply_write("no header here");
    ch.end_reply();
    return;
  }
  ch.reply_write("Content-type: text/plain\n\n");
  ch.reply_write("method=" + ch.request_method.value_or("") + "\n");
  ch.reply_write("query=" + ch.query_string.value_or("") + "\n");
  // URL variables come first in vars, so an index below url_count tells the two kinds apart. With
  // step=2 in the URL and two form fields, url_count is 1: index 0 prints as url, 1 and 2 as form.
  for (int i = 0; i < ch.var_count; ++i)
    ch.reply_write((i < ch.url_count ? "url " : "form ") + ch.vars[i].name.value_or("") + "=" +
                   ch.vars[i].value.value_or("") + "\n");
  for (int i = 0; i < ch.cookie_count; ++i)
    ch.reply_write("cookie " + ch.cookies[i].name.value_or("") + "=" + ch.cookies[i].value.value_or("") +
                   "\n");
  for (int i = 0; i < ch.upload_count; ++i) {
    const UploadEntry& up = ch.uploads[i];
    const std::string logical = up.temp_path.value_or("");
    // temp_path is a logical path with backslashes; only its last part names the file in the real
    // directory. With no backslash, rfind gives npos, and adding 1 wraps to 0, which keeps the
    // whole string.
    const std::string file = upload_dir + "/" + logical.substr(logical.rfind('\\') + 1);
    std::string content = read_file(file);
    // Makes NUL bytes visible in the text body. The replacement holds no NUL, so each pass removes
    // one and the loop ends.
    for (std::size_t at; (at = content.find('\0')) != std::string::npos;) content.replace(at, 1, "<NUL>");
    ch.reply_write("upload " + up.field.value_or("") + "=" + up.client_file.value_or("") + ":" + content +
                   "\n");
  }
  ch.end_reply();
}

// lighttpd and the relay in front of an in-process server that echoes the request.
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Maps the logical path \temp to the directory of uploads_, the same one the handler reads
    // from. The file must be in place before the server starts.
    dir_.write("doruze.ini", "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + uploads_.path() +
                                 "\nFileRead1=1\nFileWrite1=1\n");
    config_set_program_dir(dir_.path());
    ServerOptions options;
    options.pipe_path = dir_.file("vyx_pipe");
    // Port 0 lets the system pick a free port; the real number is read back from request_port()
    // after the start.
    options.request_port = 0;
    options.preset_port = -1;
    const std::string upload_dir = uploads_.path();
    // The path is captured by value, so the handler does not depend on the fixture object.
    options.handlers.request_main = [upload_dir](RequestContext& ctx) { echo_request(ctx, upload_dir); };
    server_ = std::make_unique<Server>(std::move(options));
    ASSERT_EQ(server_->start(), 1);
    // The relay learns its transport from the environment. Only the variables of one transport are
    // set, so a pass cannot come from the other one.
    if (GetParam()) {
      http_ = std::make_unique<HttpServer>(std::vector<std::pair<std::string, std::string>>{
          {"VYX_HOST", "127.0.0.1"}, {"VYX_PORT", std::to_string(server_->request_port())}});
    } else {
      http_ = std::make_unique<HttpServer>(
          std::vector<std::pair<std::string, std::string>>{{"VYX_PIPE", server_->pipe_path()}});
    }
    ASSERT_TRUE(http_->start());
  }

  // Members are destroyed in reverse order: the HTTP server first, then the server behind it, and
  // last the directories both use.
  TempDir dir_, uploads_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
};

TEST_P(RelayTest, AGetCarriesTheDecodedUrlVariables) {
  // The query is split before it is decoded, so %26 and %3D end up inside the name a&b and the
  // value 1=2. The plus becomes a space and %C3%A9 the two UTF-8 bytes of é, while query= still
  // shows the raw text.
  const HttpResponse r = curl({http_->url("/vyx.cgi?city=San+Jos%C3%A9&empty=&a%26b=1%3D2")});
  ASSERT_EQ(r.status, 200) << http_->error_log();
  EXPECT_EQ(r.body,
            "method=GET\nquery=city=San+Jos%C3%A9&empty=&a%26b=1%3D2\n"
            "url city=San Jos\xC3\xA9\nurl empty=\nurl a&b=1=2\n");
}

TEST_P(RelayTest, APostFormCarriesFormVariablesAfterTheUrlOnes) {
  // --data makes curl send a URL-encoded POST. %0A decodes to a line feed, which is why the note
  // value runs over two lines in the expected body.
  const HttpResponse r = curl({"--data", "name=Ada+Lovelace&note=x%0Ay", http_->url("/vyx.cgi?step=2")});
  ASSERT_EQ(r.status, 200) << http_->error_log();
  EXPECT_EQ(r.body, "method=POST\nquery=step=2\nurl step=2\nform name=Ada Lovelace\nform note=x\ny\n");
}

TEST_P(RelayTest, CookiesArriveAsSent) {
  // Unlike variables, cookie values are not decoded: %20 must come back as it was sent.
  const HttpResponse r = curl({"--cookie", "session=ab%20c; theme=dark", http_->url("/vyx.cgi")});
  ASSERT_EQ(r.status, 200) << http_->error_log();
  EXPECT_EQ(r.body, "method=GET\nquery=\ncookie session=ab%20c\ncookie theme=dark\n");
}

TEST_P(RelayTest, AMultipartUploadArrivesAsAFileWithItsFieldsAsFormVariables) {
  TempDir files;
  // The explicit length 30 (10 + 8 + 1 + 11 bytes) keeps the text after the NUL; without it the
  // string would end at 18 bytes.
  files.write("report.txt", std::string("line one\r\nline two\0 with a NUL", 30));
  // -F sends multipart form data, and the @ attaches the file's content under its base name,
  // report.txt.
  const HttpResponse r =
      curl({"-F", "title=Q3", "-F", "doc=@" + files.file("report.txt"), http_->url("/vyx.cgi")});
  ASSERT_EQ(r.status, 200) << http_->error_log();
  // The file field appears only as an upload, not among the form variables, and both its CRLF and
  // its NUL survive.
  EXPECT_EQ(
      r.body,
      "method=POST\nquery=\nform title=Q3\nupload doc=report.txt:line one\r\nline two<NUL> with a NUL\n");
}

TEST_P(RelayTest, AReplyWithoutAHeaderLineGetsAContentType) {
  const HttpResponse r = curl({http_->url("/vyx.cgi?noheader=1")});
  ASSERT_EQ(r.status, 200) << http_->error_log();
  EXPECT_NE(r.headers.find("Content-type: text/html\r\n"), std::string::npos) << r.headers;
  // The added header must leave the body untouched.
  EXPECT_EQ(r.body, "no header here");
}

// Runs every RelayTest case twice, with true for TCP and false for the pipe.
INSTANTIATE_TEST_SUITE_P(Transports, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

TEST(RelayToServiceTest, TheRealServiceServesTheExampleSiteThroughTheHttpServer) {
  ServiceSetup setup;
  setup.extra_ini = "[Template]\nTmpExtension=vtp\nTmpLogicalPath1=\\site\nTmpPhysicalPath1=" +
                    source_file("example/site") + "\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors();
  // One service answers both rounds, each through a new HTTP server whose relay knows one
  // transport. The TCP round sets no VYX_HOST, so it also depends on the relay's default host.
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{
           {"VYX_PIPE", service.pipe_path()}, {"VYX_PORT", std::to_string(service.port())}}) {
    HttpServer http({env});
    ASSERT_TRUE(http.start());
    const HttpResponse page = curl({http.url("/vyx.cgi?template=site/index")});
    EXPECT_EQ(page.status, 200) << http.error_log();
    EXPECT_NE(page.headers.find("Content-type: text/html\r\n"), std::string::npos) << page.headers;
    EXPECT_NE(page.body.find("<H1>Vyx example site</H1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Arithmetic works"), std::string::npos) << page.body;
    // Text inside a branch not taken must be left out of the page.
    EXPECT_EQ(page.body.find("This branch never runs"), std::string::npos) << page.body;
    // A name that reaches no template is answered with an error page, not a server error.
    const HttpResponse missing = curl({http.url("/vyx.cgi?template=site/none")});
    EXPECT_EQ(missing.status, 200) << http.error_log();
    EXPECT_FALSE(missing.body.empty());
  }
  EXPECT_EQ(service.stop(), 0);
}

TEST(RelayToServiceTest, AServerThatDoesNotAnswerIsABadGateway) {
  TempDir dir;
  // Nothing listens at this path in the new directory, so the relay cannot connect and has to
  // report 502 itself.
  HttpServer http({{"VYX_PIPE", dir.file("nobody")}});
  ASSERT_TRUE(http.start());
  EXPECT_EQ(curl({http.url("/vyx.cgi")}).status, 502);
}

}  // namespace
}  // namespace vyx::test
