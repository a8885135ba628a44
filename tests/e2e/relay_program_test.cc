// The CGI relay program on its own: where it looks for the server (its configuration file beside it, the
// environment, the command line), the 502 answer with one line on stderr when the server cannot be
// reached, and the answers it gives itself to a body the server could not take or it could not hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "programs/relay_link.h"
#include "runtime/config.h"
#include "runtime/reception.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "runtime/server.h"
#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx::test {
namespace {

const char kBadGateway[] =
    "Status: 502 Bad Gateway\nContent-type: text/plain\n\nThe Vyx server did not answer.\n";

const char kTooLarge[] =
    "Status: 413 Payload Too Large\nContent-type: text/plain\n\nThe request is too large for the Vyx "
    "server.\n";

std::string build_relay() {
  return build_program("VyxCgiRelay");
}

// The state letter of a process ('R', 'S', ...), or '?' when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A GET of the CGI environment, with more variables.
std::vector<std::string> cgi_env(std::vector<std::string> more) {
  more.insert(more.end(), {"REQUEST_METHOD=GET", "QUERY_STRING=a=1", "REMOTE_ADDR=127.0.0.1"});
  return more;
}

class RelayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);  // an unprivileged user runs the relay from here too
    std::filesystem::copy_file(build_relay(), relay_);
  }

  // A relay copy with its configuration file beside it.
  void configure(const std::string& text) { dir_.write("VyxCgiRelay.conf", text); }

  ProgramOutput run(std::vector<std::string> env, std::vector<std::string> args = {}) {
    args.insert(args.begin(), relay_);
    return run_captured(args, cgi_env(std::move(env)));
  }

  TempDir dir_;
  const std::string relay_ = dir_.file("VyxCgiRelay");
};

TEST_F(RelayProgramTest, AServerThatCannotBeReachedIsABadGatewayWithTheTargetAndTheReason) {
  const std::string missing = dir_.file("no_server");
  {
    UniqueFd gone = seqpacket_listen(dir_.file("stale"), 1);  // its file stays, nobody listens
    ASSERT_TRUE(gone);
  }
  UniqueFd taken = tcp_listen("127.0.0.1", 0, 1);
  const std::string free_port = std::to_string(bound_port(taken.get()));
  taken.reset();
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {"no socket file", {"VYX_PIPE=" + missing}, "connect pipe " + missing + ": No such file or directory"},
      {"a socket nobody listens on",
       {"VYX_PIPE=" + dir_.file("stale")},
       "connect pipe " + dir_.file("stale") + ": Connection refused"},
      {"a port nobody listens on",
       {"VYX_HOST=127.0.0.1", "VYX_PORT=" + free_port},
       "connect 127.0.0.1:" + free_port + ": Connection refused"},
      {"a port that is no port", {"VYX_PORT=http"}, "VYX_PORT is not a port: http"},
  };
  for (const auto& c : cases) {
    const ProgramOutput r = run(c.env);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, kBadGateway) << c.name;
    EXPECT_EQ(r.err, "VyxCgiRelay: " + c.line + "\n") << c.name;
  }
}

TEST_F(RelayProgramTest, ASocketTheRelayMayNotUseIsABadGatewayThatSaysPermissionDenied) {
  const std::string pipe = dir_.file("vyx_pipe");
  UniqueFd listener = seqpacket_listen(pipe, 1);  // mode 0660, our own user and group
  ASSERT_TRUE(listener);
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    args = {"runuser", "-u", "nobody", "--", relay_};  // root may use any socket; nobody may not use ours
  } else {
    ASSERT_EQ(::chmod(pipe.c_str(), 0), 0);
    args = {relay_};
  }
  const ProgramOutput r = run_captured(args, cgi_env({"VYX_PIPE=" + pipe}));
  EXPECT_EQ(r.out, kBadGateway);
  EXPECT_EQ(r.err, "VyxCgiRelay: connect pipe " + pipe + ": Permission denied\n");
}

TEST_F(RelayProgramTest, TheFileBesideTheRelayNamesTheServerAndTheEnvironmentWins) {
  // A server that answers with the request's query string.
  TempDir program;
  config_set_program_dir(program.path());
  ServerOptions options;
  options.pipe_path = program.file("vyx_pipe");
  options.request_port = -1;
  options.preset_port = -1;
  options.handlers.request_main = [](RequestContext& ctx) {
    ctx.channel.reply_write("Content-type: text/plain\n\nquery " + ctx.channel.query_string.value_or(""));
    ctx.channel.end_reply();
  };
  Server server(std::move(options));
  ASSERT_EQ(server.start(), 1);

  configure("# the server\n\n  " + server.pipe_path() + "  \n");
  ProgramOutput r = run({});
  EXPECT_EQ(r.out, "Content-type: text/plain\n\nquery a=1");
  EXPECT_EQ(r.err, "");

  r = run({"VYX_PIPE=" + dir_.file("elsewhere")});
  EXPECT_EQ(r.out, kBadGateway);
  EXPECT_EQ(r.err, "VyxCgiRelay: connect pipe " + dir_.file("elsewhere") + ": No such file or directory\n");

  r = run({}, {"--pipe", server.pipe_path()});  // the command line over the file
  EXPECT_EQ(r.out, "Content-type: text/plain\n\nquery a=1");
}

// A server that refuses a request before it has read it all answers and closes with the rest unread, which
// leaves a reset on the pipe ahead of its answer: the answer is passed on all the same, not taken for a
// server that did not answer. The relay is held still while the server answers and closes, so that it meets
// the close at its next read, as a relay still sending does when its send ends by the close.
TEST_F(RelayProgramTest, ARefusalTheServerSendsBeforeReadingTheWholeRequestIsPassedOn) {
  const std::string pipe = dir_.file("vyx_pipe");
  const UniqueFd listener = seqpacket_listen(pipe, 1);
  ASSERT_TRUE(listener);
  const std::string refusal = "Status: 400 Bad Request\nContent-type: text/plain\n\nrefused";
  std::thread server([&] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ucred peer{};
    socklen_t size = sizeof peer;
    ASSERT_TRUE(conn && ::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0);
    std::string first;
    ASSERT_TRUE(relay::ReplyReader(conn.get(), true).read_packet(first));
    ASSERT_TRUE(eventually([&] { return process_state(peer.pid) == 'S'; }));  // waiting for the answer
    ::kill(peer.pid, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return process_state(peer.pid) == 'T'; }));  // continued below whatever came
    for (const std::string& packet : {std::string("__Body"), refusal, std::string("__EndReply")})
      EXPECT_TRUE(relay::send_packet(conn.get(), true, packet));
    conn.reset();
    ::kill(peer.pid, SIGCONT);
  });
  std::ofstream(dir_.file("body"), std::ios::binary) << "v=" << std::string(4000, 'x');
  const ProgramOutput r = run_captured(
      {relay_},
      cgi_env({"VYX_PIPE=" + pipe, "CONTENT_TYPE=application/x-www-form-urlencoded",
               "CONTENT_LENGTH=" + std::to_string(std::filesystem::file_size(dir_.file("body")))}),
      dir_.file("body"));
  server.join();
  EXPECT_EQ(r.out, refusal);
  EXPECT_EQ(r.err, "");
}

TEST_F(RelayProgramTest, AFileThatNamesNoServerIsABadGatewayNamingTheFile) {
  const std::string file = dir_.file("VyxCgiRelay.conf");
  const struct {
    const char* text;
    std::string line;
  } cases[] = {
      {"vyx_pipe\n", file + ": not a socket path or host:port: vyx_pipe"},
      {"localhost:http\n", file + ": not a socket path or host:port: localhost:http"},
      {"::1:6018\n", file + ": not a socket path or host:port: ::1:6018"},
      {"; nothing\n\n", file + ": no socket path or host:port in it"},
  };
  for (const auto& c : cases) {
    configure(c.text);
    const ProgramOutput r = run({});
    EXPECT_EQ(r.out, kBadGateway) << c.text;
    EXPECT_EQ(r.err, "VyxCgiRelay: " + c.line + "\n") << c.text;
  }
  // The environment names a server of its own: the file does not matter then.
  configure("nonsense\n");
  const ProgramOutput r = run({"VYX_PIPE=" + dir_.file("none")});
  EXPECT_EQ(r.err, "VyxCgiRelay: connect pipe " + dir_.file("none") + ": No such file or directory\n");
}

TEST_F(RelayProgramTest, ABodyTheServerCannotTakeOrThatEndsEarlyIsAnsweredByTheRelayAlone) {
  TempDir program;
  config_set_program_dir(program.path());
  std::atomic<int> served{0};
  ServerOptions options;
  options.pipe_path = program.file("vyx_pipe");
  options.request_port = -1;
  options.preset_port = -1;
  options.handlers.request_main = [&served](RequestContext& ctx) {
    ++served;
    ctx.channel.reply_write("Content-type: text/plain\n\nserved");
    ctx.channel.end_reply();
  };
  Server server(std::move(options));
  ASSERT_EQ(server.start(), 1);

  const std::string too_large =
      "Status: 413 Payload Too Large\nContent-type: text/plain\n\nThe request is too large for the Vyx "
      "server.\n";
  const std::string cut =
      "Status: 400 Bad Request\nContent-type: text/plain\n\nThe request's body ended before its length.\n";
  const std::string not_a_length =
      "Status: 400 Bad Request\nContent-type: text/plain\n\nThe request's CONTENT_LENGTH is not a length.\n";
  const std::string form = "application/x-www-form-urlencoded";
  const std::string values = std::to_string(kRequestValueLimit);
  const std::string with_uploads = std::to_string(kRequestValueLimit + kUploadByteLimit);
  const struct {
    std::string type, length;
    const std::string& answer;
    std::string line;
  } cases[] = {
      {form, "2000000000", too_large,
       "CONTENT_LENGTH 2000000000 passes the " + values + " bytes the server takes"},
      {form, std::to_string(kRequestValueLimit + 1), too_large,
       "CONTENT_LENGTH " + std::to_string(kRequestValueLimit + 1) + " passes the " + values +
           " bytes the server takes"},
      {"multipart/form-data; boundary=b", "99999999999", too_large,
       "CONTENT_LENGTH 99999999999 passes the " + with_uploads + " bytes the server takes"},
      // Standard input is empty: the client went before sending what it announced.
      {form, "10", cut, "the body ended after 0 of 10 bytes"},
      {"multipart/form-data; boundary=b", std::to_string(kRequestValueLimit + 1), cut,
       "the body ended after 0 of " + std::to_string(kRequestValueLimit + 1) + " bytes"},
      // Only digits are a length; the line shows what came, escaped.
      {form, "100abc", not_a_length, "CONTENT_LENGTH \"100abc\" is not a length"},
      {form, "100 ", not_a_length, "CONTENT_LENGTH \"100 \" is not a length"},
      {form, "-1", not_a_length, "CONTENT_LENGTH \"-1\" is not a length"},
      {"multipart/form-data; boundary=b", "1\r\nVyxCgiRelay: forged", not_a_length,
       "CONTENT_LENGTH \"1\\x0d\\x0aVyxCgiRelay: forged\" is not a length"},
  };
  for (const auto& c : cases) {
    const ProgramOutput r =
        run({"VYX_PIPE=" + server.pipe_path(), "CONTENT_TYPE=" + c.type, "CONTENT_LENGTH=" + c.length});
    EXPECT_EQ(r.status, 0) << c.length;
    EXPECT_EQ(r.out, c.answer) << c.length;
    EXPECT_EQ(r.err, "VyxCgiRelay: " + c.line + "\n") << c.length;
    // Memory is taken as bytes arrive, never for what is only announced (the fault took 1.9 GB). The
    // child's figure starts from this test's own, which it shares until the relay starts, and which a
    // sanitizer's build makes larger.
    EXPECT_GT(r.peak_resident_kb, 0) << c.length;
    EXPECT_LT(r.peak_resident_kb, 256 * 1024) << c.length;
  }
  EXPECT_EQ(served.load(), 0);

  const ProgramOutput r = run({"VYX_PIPE=" + server.pipe_path(), "CONTENT_TYPE=" + form, "CONTENT_LENGTH=0"});
  EXPECT_EQ(r.out, "Content-type: text/plain\n\nserved");
  EXPECT_EQ(served.load(), 1);
}

// A server whose uploads go to a folder of the test's, answering with what the request held: its form
// variables and each upload's size, and whether its content is the pattern the test sent.
class RelayBodyTest : public RelayProgramTest {
 protected:
  void SetUp() override {
    RelayProgramTest::SetUp();
    program_.write("doruze.ini", "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" +
                                     uploads_.path() + "\nFileRead1=1\nFileWrite1=1\n");
    config_set_program_dir(program_.path());
    ServerOptions options;
    options.pipe_path = program_.file("vyx_pipe");
    options.request_port = -1;
    options.preset_port = -1;
    // These tests weigh bytes, not time: a busy machine or a sanitizer's build may take longer than the
    // service's minute to move a form of 64 MiB.
    options.reception.time = std::chrono::minutes(10);
    const std::string upload_dir = uploads_.path();
    options.handlers.request_main = [this, upload_dir](RequestContext& ctx) {
      ++served_;
      ReplyChannel& ch = ctx.channel;
      std::string text = "Content-type: text/plain\n\n";
      for (int i = ch.url_count; i < ch.var_count; ++i)
        text += "form " + ch.vars[i].name.value_or("") + " of " +
                std::to_string(ch.vars[i].value.value_or("").size()) + "\n";
      for (int i = 0; i < ch.upload_count; ++i) {
        const std::string logical = ch.uploads[i].temp_path.value_or("");
        text += "upload " + ch.uploads[i].client_file.value_or("") + " " +
                (holds_pattern(upload_dir + "/" + logical.substr(logical.rfind('\\') + 1)) ? "as sent"
                                                                                           : "changed") +
                "\n";
      }
      ch.reply_write(text);
      ch.end_reply();
    };
    server_ = std::make_unique<Server>(std::move(options));
    ASSERT_EQ(server_->start(), 1);
  }

  // The upload content: every byte value in turn, `size` bytes.
  static std::string pattern_piece(std::size_t at, std::size_t size) {
    std::string piece(size, '\0');
    fill_pattern(piece, at);
    return piece;
  }

  static void fill_pattern(std::string& piece, std::size_t at) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((at + i) * 7 % 251);
  }

  static bool holds_pattern(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::size_t at = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      const auto got = static_cast<std::size_t>(in.gcount());
      if (piece.compare(0, got, pattern_piece(at, got)) != 0) return false;
      at += got;
      if (got < piece.size()) break;
    }
    return at == expected_upload_;
  }

  // A multipart body with one field and `upload` bytes of the pattern as a file, written to a file of the
  // test's; its path.
  std::string multipart_body(std::size_t upload) {
    expected_upload_ = upload;
    std::ofstream out(dir_.file("body"), std::ios::binary);
    out << "--BOUND\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nQ3\r\n"
           "--BOUND\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"big.bin\"\r\n\r\n";
    // One piece filled again and again: memory freed piece by piece would stay this process's under a
    // sanitizer's quarantine, and the relay's figure starts from this process's own.
    std::string piece;
    for (std::size_t at = 0; at < upload; at += piece.size()) {
      piece.resize(std::min<std::size_t>(1 << 20, upload - at));
      fill_pattern(piece, at);
      out << piece;
    }
    out << "\r\n--BOUND--\r\n";
    return dir_.file("body");
  }

  ProgramOutput post(const std::string& type, std::uint64_t length, const std::string& body,
                     std::vector<std::string> more_env = {}) {
    more_env.insert(more_env.end(), {"VYX_PIPE=" + server_->pipe_path(), "CONTENT_TYPE=" + type,
                                     "CONTENT_LENGTH=" + std::to_string(length)});
    return run_captured({relay_}, cgi_env(std::move(more_env)), body);
  }

  std::size_t files_left() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(uploads_.path()),
                                                  std::filesystem::directory_iterator()));
  }

  TempDir program_, uploads_;
  std::unique_ptr<Server> server_;
  std::atomic<int> served_{0};
  static inline std::size_t expected_upload_ = 0;
};

// The server keeps so many variables (URL and form together), cookies and uploads, and refuses a request with
// one more: the relay answers that one itself, 413 and one line, without connecting (its target is a pipe
// nobody listens on, which would be a 502), and holds nothing of the rest of the body (8 MiB of empty
// variables took 386 MB).
TEST_F(RelayBodyTest, MoreVariablesCookiesOrUploadsThanTheServerTakesAreRefusedByTheRelayAlone) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=BOUND";
  const auto uploads = [](int count) {
    std::string body;
    for (int i = 0; i < count; ++i)
      body += "--BOUND\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
              "\"; filename=\"x\"\r\n\r\nu\r\n";
    return body + "--BOUND--\r\n";
  };
  const auto passes = [](const char* what, int capacity) {
    return "VyxCgiRelay: the request's " + std::string(what) + " pass the " + std::to_string(capacity) +
           " the server takes\n";
  };
  const struct {
    const char* name;
    std::string type, body, cookies;
    std::string line;  // empty: the server takes it
  } cases[] = {
      // The query string holds one variable.
      {"as many variables as the server takes", form, repeated("v=1&", kMaxRequestVars - 1), "", ""},
      {"one variable more", form, repeated("v=1&", kMaxRequestVars), "",
       passes("variables", kMaxRequestVars)},
      {"8 MiB of empty variables", form, repeated("a=&", (std::size_t{8} << 20) / 3), "",
       passes("variables", kMaxRequestVars)},
      {"as many cookies", form, "", repeated("c=1; ", kMaxCookies), ""},
      {"one cookie more", form, "", repeated("c=1; ", kMaxCookies + 1), passes("cookies", kMaxCookies)},
      {"as many uploads", multipart, uploads(kMaxUploads), "", ""},
      {"one upload more", multipart, uploads(kMaxUploads + 1), "", passes("uploads", kMaxUploads)},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_.file("body"), std::ios::binary | std::ios::trunc) << c.body;
    const int served = served_.load();
    const std::string pipe = c.line.empty() ? server_->pipe_path() : dir_.file("no_server");
    const ProgramOutput r =
        run_captured({relay_},
                     cgi_env({"VYX_PIPE=" + pipe, "CONTENT_TYPE=" + c.type,
                              "CONTENT_LENGTH=" + std::to_string(c.body.size()), "HTTP_COOKIE=" + c.cookies}),
                     dir_.file("body"));
    EXPECT_EQ(r.err, c.line) << c.name;
    EXPECT_EQ(served_.load(), served + (c.line.empty() ? 1 : 0)) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ(r.out, kTooLarge) << c.name;
      EXPECT_GT(r.peak_resident_kb, 0) << c.name;
      EXPECT_LT(r.peak_resident_kb, 256 * 1024) << c.name;
    }
  }
}

TEST_F(RelayBodyTest, ALargeUploadGoesToTheServerWithoutTheRelayHoldingItInMemory) {
  const std::size_t upload = std::size_t{200} << 20;
  const std::string body = multipart_body(upload);
  const ProgramOutput r = post("multipart/form-data; boundary=BOUND", std::filesystem::file_size(body), body);
  EXPECT_EQ(r.out, "Content-type: text/plain\n\nform title of 2\nupload big.bin as sent\n");
  EXPECT_EQ(r.err, "");
  // Held in memory it took three times the upload; spooled to a file, a few pieces. The figure starts from
  // this test's own, which the relay shares until it starts, and which a sanitizer's build makes larger.
  EXPECT_GT(r.peak_resident_kb, 0);
  EXPECT_LT(r.peak_resident_kb, 256 * 1024);
}

TEST_F(RelayBodyTest, ABodyCutShortPartWayEndsTheRequestOnBothSides) {
  const std::string body = multipart_body(std::size_t{3} << 20);
  const std::uint64_t length = std::filesystem::file_size(body) + 1000;  // the client goes before the end
  const ProgramOutput r = post("multipart/form-data; boundary=BOUND", length, body);
  EXPECT_EQ(
      r.out,
      "Status: 400 Bad Request\nContent-type: text/plain\n\nThe request's body ended before its length.\n");
  EXPECT_EQ(r.err, "VyxCgiRelay: the body ended after " + std::to_string(length - 1000) + " of " +
                       std::to_string(length) + " bytes\n");
  // The server saw the request end before its last packet: no template ran and no upload file stays.
  EXPECT_TRUE(eventually([&] { return files_left() == 0; }));
  EXPECT_EQ(served_.load(), 0);
}

// An upload the relay's temporary folder cannot hold is answered by the relay (507) with one line naming the
// folder and the reason; nothing reaches the server.
TEST_F(RelayBodyTest, AnUploadTheSpoolCannotHoldIsAnsweredByTheRelay) {
  TmpfsMount small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const std::string body = multipart_body(std::size_t{1} << 20);
  const ProgramOutput r = post("multipart/form-data; boundary=BOUND", std::filesystem::file_size(body), body,
                               {"TMPDIR=" + small.path()});
  EXPECT_EQ(r.out,
            "Status: 507 Insufficient Storage\nContent-type: text/plain\n\nThe request's upload could not be "
            "held for the Vyx server.\n");
  EXPECT_EQ(r.err, "VyxCgiRelay: spooling an upload in " + small.path() + ": No space left on device\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small.path()), {}), 0);
  EXPECT_EQ(served_.load(), 0);
}

// What the relay passes the server takes: the relay charges its packets as the server does. The form's
// packets come to its value's length and 117 bytes ("__BeginCGI", the CGI values of the environment, the URL
// and form variables' packets, the counts and "__EndCGI").
TEST_F(RelayBodyTest, AFormAtTheServersLimitPassesAndOneByteMoreIsRefusedByTheRelay) {
  const std::size_t length = kRequestValueLimit - 116;
  {
    std::ofstream out(dir_.file("form"), std::ios::binary);
    out << "b=" << std::string(length - 2, 'x');
  }
  const std::string form = "application/x-www-form-urlencoded";
  ProgramOutput r = post(form, length - 1, dir_.file("form"));
  EXPECT_EQ(r.out, "Content-type: text/plain\n\nform b of " + std::to_string(length - 3) + "\n");
  EXPECT_EQ(served_.load(), 1);

  for (const std::size_t over : {length, kRequestValueLimit - 100}) {
    std::ofstream(dir_.file("form"), std::ios::binary | std::ios::app) << std::string(16, 'x');
    r = post(form, over, dir_.file("form"));
    EXPECT_EQ(
        r.out,
        "Status: 413 Payload Too Large\nContent-type: text/plain\n\nThe request is too large for the Vyx "
        "server.\n")
        << over;
    EXPECT_EQ(r.err, "VyxCgiRelay: the request's values pass the " + std::to_string(kRequestValueLimit) +
                         " bytes the server takes\n")
        << over;
  }
  EXPECT_EQ(served_.load(), 1);
}

}  // namespace
}  // namespace vyx::test
