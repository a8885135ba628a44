/*
 * Runs receive_request against real connections and checks what it leaves in a ReplyChannel, in
 * the upload directory and in the log. ReceptionTest cases run once per transport: a helper thread
 * writes packets to the relay end while the test thread receives, and the result and the channel
 * are compared afterwards. receive() closes the server end, so another request in the same test
 * needs connect() first, which also brings a fresh channel. Presets and configuration live outside
 * the fixtures, so each SetUp clears the one and reloads the other. PresetLinkTest covers the
 * separate link that stores presets, which are seen again by merging them into an empty channel.
 */
#include "runtime/reception.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/connection_count.h"
#include "runtime/log.h"
#include "runtime/preset.h"
#include "runtime/reply_channel.h"
#include "runtime/request_context.h"
#include "runtime/request_worker.h"
#include "tests/support/relay_client.h"
#include "tests/support/request_writes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx {
namespace {

using test::RelayClient;
using test::RelayRequest;

// A real connection: the channel on the server end, the relay on the other, over TCP or the seqpacket pipe.
class ReceptionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Presets outlast a test; one left by an earlier test would be merged into the requests of
    // this one and change their counts.
    clear_preset_variables_for_test();
    // Maps the logical path \temp to uploads_ with reading and writing on, so that upload files
    // land in a directory the tests can list.
    dir_.write("doruze.ini", "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + uploads_.path() +
                                 "\nFileRead1=1\nFileWrite1=1\n");
    config_set_program_dir(dir_.path());
    config_load(true);
    connect();
  }

  void connect() {
    channel_ = std::make_unique<ReplyChannel>();
    if (GetParam()) {
      // Port 0 lets the system pick a free port, which bound_port reads back. Connecting before
      // accepting works on one thread because the listening socket queues the connection.
      UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
      relay_ = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
      server_ = accept_connection(listener.get());
    } else {
      int fds[2];
      // ASSERT_EQ returns from the function it stands in, so connect() has to be void.
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
      server_.reset(fds[0]);
      relay_ = RelayClient(UniqueFd(fds[1]), false);
    }
    // The channel only borrows the descriptor and server_ owns it: once receive() has reset
    // server_, the channel's values can be read but nothing can be sent through it.
    channel_->transport = {server_.get(), static_cast<uint8_t>(GetParam() ? 1 : 0)};
  }

  // Sends from a thread of its own, as a relay would, while this thread receives.
  int receive(const std::function<void(RelayClient&)>& send, const ReceptionLimits& limits = {}) {
    // One thread doing both could block in a send when the socket buffers are full and nobody
    // reads.
    std::thread sender([&] {
      send(relay_);
      // Ends the stream, so a request that lacks its last packets is seen as broken off at once
      // instead of at the deadline.
      relay_.shutdown_write();
    });
    const int result = receive_request(*channel_, limits);
    server_.reset();  // a sender still writing sees the end
    // Comes after the reset: a client that waits for the server to hang up would otherwise never
    // return, and the join would hang.
    sender.join();
    return result;
  }
  int receive(const RelayRequest& request) {
    return receive([&](RelayClient& r) { r.send_request(request); });
  }
  int receive_packets(const std::vector<std::string>& packets) {
    return receive([&](RelayClient& r) {
      for (const std::string& p : packets)
        if (!r.send_packet(p)) return;
    });
  }

  std::string upload_content(const UploadEntry& upload) {
    EXPECT_TRUE(upload.temp_path.has_value());
    // temp_path is a logical path such as \Temp\name; without its first six characters it is the
    // file's name inside uploads_.
    const std::string name = upload.temp_path->substr(std::string("\\Temp\\").size());
    return uploads_.read(name);
  }
  // Counts everything in the directory, so a refused request must bring it back to zero, files it
  // had already completed included.
  std::size_t files_in_uploads() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(uploads_.path())) ++n;
    return n;
  }

  test::TempDir dir_;
  test::TempDir uploads_;
  UniqueFd server_;
  RelayClient relay_{UniqueFd(), true};
  std::unique_ptr<ReplyChannel> channel_;
};

TEST_P(ReceptionTest, EmptyRequestLeavesEverythingEmpty) {
  // The result is 1 for a request received whole and 0 for one that is refused or breaks off.
  ASSERT_EQ(receive_packets({"__BeginCGI", "__EndCGI"}), 1);
  // A value that was not sent is absent, which differs from one sent as empty text.
  EXPECT_FALSE(channel_->remote_addr.has_value());
  EXPECT_EQ(channel_->var_count, 0);
  EXPECT_EQ(channel_->url_count, 0);
  EXPECT_EQ(channel_->cookie_count, 0);
  EXPECT_EQ(channel_->upload_count, 0);
  EXPECT_EQ(channel_->server_port, 0);
}

// Each case sends "__BeginCGI", its packets and "__EndCGI".
struct ValueCase {
  const char* name;
  std::vector<std::string> packets;
  int result;
  // Empty where the request is refused, as there is nothing to look at then.
  std::function<void(const ReplyChannel&)> check;
};

// A packet is "type;value". Variable i has its name at type 50 + 2i and its value at 51 + 2i, so
// 1073 is the value of variable 511 and 1074 would be variable 512, past the table. Cookies start
// the same way at 5000 and uploads at 10000, giving 5511 for cookie 255 and 10126 for upload 63.
// Types 41 to 44 are the counts of URL variables, all variables, cookies and uploads. 4294967311
// is 2^32 + 15, which would pass for type 15 if it wrapped.
const ValueCase kValueCases[] = {
    {"semicolon in value", {"15;1.2;3"}, 1, [](auto& c) { EXPECT_EQ(c.remote_addr, "1.2;3"); }},
    {"second value wins", {"7;GET", "7;POST"}, 1, [](auto& c) { EXPECT_EQ(c.request_method, "POST"); }},
    {"blanks, sign, text before ;", {" +15 x;a"}, 1, [](auto& c) { EXPECT_EQ(c.remote_addr, "a"); }},
    {"port and length",
     {"3;8080x", "40;12"},
     1,
     [](auto& c) {
       // Reading a number stops at the first character that is not a digit, so "8080x" gives 8080.
       EXPECT_EQ(c.server_port, 8080);
       EXPECT_EQ(c.content_length, 12);
     }},
    {"port without number unchanged", {"3;80", "3;x"}, 1, [](auto& c) { EXPECT_EQ(c.server_port, 80); }},
    {"remote ident and unnamed slots",
     {"25;id", "5;a", "22;b"},
     1,
     [](auto& c) { EXPECT_EQ(c.remote_ident, "id"); }},
    {"variable 1 name and value",
     {"52;city", "53;Rome", "42;2"},
     1,
     [](auto& c) {
       // 52 is 50 + 2 * 1, the name of variable 1, and 53 is its value.
       EXPECT_EQ(c.vars[1].name, "city");
       EXPECT_EQ(c.vars[1].value, "Rome");
       // The count of 2 covers variable 0 too, but it was never sent and stays without a name.
       EXPECT_FALSE(c.vars[0].name.has_value());
     }},
    {"last variable", {"1073;v"}, 1, [](auto& c) { EXPECT_EQ(c.vars[511].value, "v"); }},
    {"variable beyond the table", {"1074;v"}, 0, nullptr},
    {"cookie 0 value", {"5001;c"}, 1, [](auto& c) { EXPECT_EQ(c.cookies[0].value, "c"); }},
    {"last cookie", {"5511;c"}, 1, [](auto& c) { EXPECT_EQ(c.cookies[255].value, "c"); }},
    {"cookie beyond the table", {"5512;c"}, 0, nullptr},
    {"last upload field", {"10126;f"}, 1, [](auto& c) { EXPECT_EQ(c.uploads[63].field, "f"); }},
    {"upload beyond the table", {"10128;f"}, 0, nullptr},
    {"type 26", {"26;x"}, 0, nullptr},
    {"type 39", {"39;x"}, 0, nullptr},
    {"type 45", {"45;x"}, 0, nullptr},
    {"type 49", {"49;x"}, 0, nullptr},
    {"type 0", {"0;x"}, 0, nullptr},
    {"negative type", {"-15;x"}, 0, nullptr},
    {"type overflowing 32 bits", {"4294967311;x"}, 0, nullptr},
    {"leading zeros", {"0015;a", "0000000000015;b"}, 1, [](auto& c) { EXPECT_EQ(c.remote_addr, "b"); }},
    {"nine-digit type", {"999999999;x"}, 0, nullptr},
    {"digits then text",
     {"15x;a", "3;8080 ", "40; 7"},
     1,
     [](auto& c) {
       EXPECT_EQ(c.remote_addr, "a");
       // A blank after the digits is ignored here, as is the one before the 7 in the next value.
       EXPECT_EQ(c.server_port, 8080);
       EXPECT_EQ(c.content_length, 7);
     }},
    {"count with a sign",
     {"42;+2", "41;-0"},
     1,
     [](auto& c) {
       // A sign is accepted as long as the number is in range: "+2" and "-0" pass, while "-1" is
       // refused in a later case.
       EXPECT_EQ(c.var_count, 2);
       EXPECT_EQ(c.url_count, 0);
     }},
    {"no semicolon", {"15"}, 0, nullptr},
    {"no type number", {";x"}, 0, nullptr},
    {"counts at capacity",
     {"41;512", "42;512", "43;256", "44;64"},
     1,
     [](auto& c) {
       // These are the full table sizes; one more of any of the three is refused by the cases that
       // follow.
       EXPECT_EQ(c.var_count, 512);
       EXPECT_EQ(c.cookie_count, 256);
       EXPECT_EQ(c.upload_count, 64);
     }},
    {"variable count above capacity", {"42;513"}, 0, nullptr},
    {"cookie count above capacity", {"43;257"}, 0, nullptr},
    {"upload count above capacity", {"44;65"}, 0, nullptr},
    {"negative count", {"42;-1"}, 0, nullptr},
    {"count without number unchanged", {"42;3", "42;many"}, 1, [](auto& c) { EXPECT_EQ(c.var_count, 3); }},
    {"url count clamped to the variable count",
     {"41;5", "42;2"},
     1,
     [](auto& c) {
       // The first url_count variables are the URL ones and the rest, up to var_count, the form
       // ones. A URL count of 5 with only 2 variables is cut to 2, so that the border never lies
       // past the end.
       EXPECT_EQ(c.url_count, 2);
       EXPECT_EQ(c.var_count, 2);
     }},
    {"counts may come last",
     {"50;a", "51;1", "41;1", "42;1"},
     1,
     [](auto& c) { EXPECT_EQ(c.get_url_variable("A"), "1"); }},
};

TEST_P(ReceptionTest, ValueTypes) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    // The case before closed its server end, and its values must not be found in this channel.
    connect();
    std::vector<std::string> packets{"__BeginCGI"};
    packets.insert(packets.end(), c.packets.begin(), c.packets.end());
    packets.push_back("__EndCGI");
    // Stops the test on a wrong result, so that check never looks at a channel that was only
    // partly filled.
    ASSERT_EQ(receive_packets(packets), c.result);
    // Calling an empty std::function would throw.
    if (c.check) c.check(*channel_);
  }
}

TEST_P(ReceptionTest, BrokenRequestsFail) {
  // The opening marker is matched with its case, unlike the names of variables.
  EXPECT_EQ(receive_packets({"__begincgi", "__EndCGI"}), 0);
  connect();
  EXPECT_EQ(receive_packets({"__BeginCGI", "15;a"}), 0);  // closes before "__EndCGI"
  connect();
  EXPECT_EQ(receive_packets({}), 0);
}

TEST_P(ReceptionTest, UploadsGoToTemporaryFiles) {
  const std::string big(3000, 'x');
  // The length is given because a string built from the bare literal would end at its first NUL.
  const std::string binary("a\0b\r\n\x1a\xff", 7);
  RelayRequest request;
  // Cuts the 3000 bytes into several packets, so the file has to be put together from pieces in
  // order.
  request.upload_piece_size = 1000;
  request.upload("empty", "e.txt", "").upload("big", "big.bin", big).upload("bin", "b.dat", binary);
  // Shares its name with an upload. get_form_variable searches the variables before the uploads,
  // so "big" now gives this value, while the upload entry and its file stay as they are.
  request.form_var("big", "shadowed?");
  ASSERT_EQ(receive(request), 1);
  ASSERT_EQ(channel_->upload_count, 3);
  EXPECT_EQ(upload_content(channel_->uploads[0]), "");
  EXPECT_EQ(upload_content(channel_->uploads[1]), big);
  EXPECT_EQ(upload_content(channel_->uploads[2]), binary);
  EXPECT_EQ(channel_->uploads[2].client_file, "b.dat");
  // No variable is called "bin", so the lookup falls through to the uploads and gives the client's
  // file name, not the content.
  EXPECT_EQ(channel_->get_form_variable("bin"), "b.dat");

  struct stat st {};
  // Six is the length of \Temp\, as in upload_content.
  const std::string physical = uploads_.file(channel_->uploads[1].temp_path->substr(6));
  ASSERT_EQ(::stat(physical.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(ReceptionTest, UploadThatBreaksOffFailsAndLeavesNoFile) {
  // Content packets begin with byte 1 and a packet of a single NUL ends the content. That NUL
  // never comes here, so the stream ends with the upload open.
  ASSERT_EQ(receive_packets({"__BeginCGI", "10000;f", "10001;name.txt", std::string("\x01") + "part"}), 0);
  EXPECT_EQ(files_in_uploads(), 0u);
}

// A request that meets its deadline inside an upload, whether its client stalls or still sends, leaves none
// of its files: neither the upload it was in nor one it had sent whole.
TEST_P(ReceptionTest, ARequestThatMeetsItsDeadlineInsideAnUploadLeavesNoFile) {
  ReceptionLimits limits;
  limits.time = std::chrono::milliseconds(300);
  const struct {
    const char* name;
    bool stalls;
  } cases[] = {{"the client stalls", true}, {"the client still sends", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    const int result = receive(
        [&](RelayClient& r) {
          // The lone NUL completes upload a; 10003 then opens b, which nothing completes. At the
          // deadline there is one finished and one unfinished upload.
          for (const std::string& p :
               {std::string("__BeginCGI"), std::string("10000;a"), std::string("10001;a.bin"),
                "\x01" + std::string(5000, 'a'), std::string(1, '\0'), std::string("10002;b"),
                std::string("10003;b.bin")})
            if (!r.send_packet(p)) return;
          if (c.stalls) {
            r.at_end();  // until the server ends the connection
            return;
          }
          // Packets keep coming without a pause, so only a deadline on the whole request can end
          // it, not one on the gap between packets. The loop stops when receive() closes the
          // server end and a send fails.
          while (r.send_packet("\x01" + std::string(100, 'b'))) {
          }
        },
        limits);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(files_in_uploads(), 0u);
  }
}

// A field sent twice keeps its last file, whatever the case of its name: the earlier file is removed and the
// template sees only the last upload.
TEST_P(ReceptionTest, AnUploadFieldSentTwiceKeepsItsLastFile) {
  RelayRequest request;
  request.upload("up", "one.txt", "first").upload("other", "o.txt", "o").upload("UP", "two.txt", "second");
  ASSERT_EQ(receive(request), 1);
  // Three files were sent and one was replaced.
  EXPECT_EQ(files_in_uploads(), 2u);
  // The lookup ignores case and takes the first match, so this also shows that entry 0 no longer
  // answers to "up"; otherwise it would give "one.txt".
  EXPECT_EQ(channel_->get_form_variable("up"), "two.txt");
  EXPECT_FALSE(channel_->uploads[0].temp_path.has_value());
  // The later upload keeps its own index; entries do not move up into the place of the one
  // removed.
  EXPECT_EQ(upload_content(channel_->uploads[2]), "second");
  EXPECT_EQ(upload_content(channel_->uploads[1]), "o");
}

// A NUL byte in any value of the request (a CGI value, a name or value of a variable or cookie, an upload's
// field or file name) would cut it wherever it is used as text: the request is refused with a level-3 line.
// Upload content is bytes, and keeps its NULs.
TEST_P(ReceptionTest, AValueHoldingANulByteRefusesTheRequest) {
  log_open(dir_.path(), false, LOG_TRACE);
  const std::string nul("a\0b", 3);
  const struct {
    const char* name;
    RelayRequest request;
  } cases[] = {
      {"a form value", RelayRequest().form_var("v", nul)},
      {"a URL variable's name", RelayRequest().url_var(nul, "1")},
      {"a cookie", RelayRequest().cookie("c", nul)},
      {"a CGI value", RelayRequest().query_string(nul)},
      {"an upload's file name", RelayRequest().upload("f", nul, "content")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    EXPECT_EQ(receive(c.request), 0);
    EXPECT_EQ(files_in_uploads(), 0u);
  }
  EXPECT_NE(
      dir_.read("vyx.log").find("Error: A value of the request holds a NUL byte, the request is refused\n"),
      std::string::npos);
  // The same three bytes are now sent as content, which must arrive unchanged.
  connect();
  RelayRequest binary;
  binary.upload("f", "a.bin", nul);
  ASSERT_EQ(receive(binary), 1);
  EXPECT_EQ(upload_content(channel_->uploads[0]), nul);
}

// Upload content has a budget of its own per request (here 5000 bytes, all uploads together): a request that
// passes it is refused and leaves none of its upload files.
TEST_P(ReceptionTest, UploadsHaveALimitPerRequest) {
  log_open(dir_.path(), false, LOG_TRACE);
  ReceptionLimits limits;
  limits.upload_bytes = 5000;
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    int result;
    // Number of files expected in the directory afterwards.
    std::size_t files;
  } cases[] = {
      {"exactly the limit", {5000}, 1, 1},
      {"one byte more", {5001}, 0, 0},
      {"two that pass it together", {3000, 3000}, 0, 0},
      {"two within it", {2500, 2500}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of an accepted request stay on disk and would be added to the count of the next case.
    for (const auto& e : std::filesystem::directory_iterator(uploads_.path())) std::filesystem::remove(e);
    connect();
    RelayRequest request;
    request.upload_piece_size = 1000;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      request.upload("f" + std::to_string(i), "a.bin", std::string(c.sizes[i], 'u'));
    // With pieces of 1000 bytes, two uploads of 3000 reach 5000 after the second piece of the
    // second one, and the next piece passes the limit. The first file is complete by then and must
    // go as well.
    EXPECT_EQ(receive([&](RelayClient& r) { r.send_request(request); }, limits), c.result);
    EXPECT_EQ(files_in_uploads(), c.files);
  }
  EXPECT_NE(
      dir_.read("vyx.log").find("Error: The request's uploads pass 5000 bytes, the request is refused\n"),
      std::string::npos);
}

// Through the worker: a request whose uploads pass their limit is answered with the page of a request that
// could not be received, and leaves no upload file.
TEST_P(ReceptionTest, AWorkerAnswersUploadsPastTheirLimitWithThePageOfAnUnreceivedRequest) {
  ReceptionLimits limits;
  limits.upload_bytes = 1000;
  RequestHandlers handlers;
  // Ends the reply without text, so the page text checked below can only come from the error
  // handler.
  handlers.request_main = [](RequestContext& ctx) { ctx.channel.end_reply(); };
  handlers.write_error_page = [](RequestContext& ctx, std::string_view code) {
    ctx.channel.reply_write("page " + std::string(code));
  };
  connection_count_up();
  // The worker takes the connection over, so this thread must not use server_ any more.
  std::thread worker([&] { serve_request_connection(std::move(server_), GetParam(), handlers, limits); });
  RelayRequest request;
  request.upload_piece_size = 500;
  // Each upload is within 1000 bytes, but together they make 1200.
  request.upload("a", "a.bin", std::string(600, 'a')).upload("b", "b.bin", std::string(600, 'b'));
  EXPECT_TRUE(relay_.send_request(request));
  // Read before the write side is shut down, so the refusal comes from the limit and not from the
  // end of the stream.
  const test::RelayReply reply = relay_.read_reply();
  relay_.shutdown_write();
  // The directory is looked at only after the worker has finished with the request.
  worker.join();
  EXPECT_EQ(reply.text, "page 12020");
  EXPECT_EQ(files_in_uploads(), 0u);
}

// An upload the disk refuses (a write failing, or a full file system) refuses the request with a level-3
// line and leaves no part of the file.
TEST_P(ReceptionTest, AnUploadTheDiskRefusesFailsTheRequest) {
  log_open(dir_.path(), false, LOG_TRACE);
  RelayRequest request;
  request.upload_piece_size = 1000;
  request.upload("f", "a.bin", std::string(3000, 'u'));
  // Makes a file write fail with EIO, so this half needs no faulty disk.
  fail_next_file_step(FileStep::kWrite, EIO);
  EXPECT_EQ(receive(request), 0);
  fail_next_file_step(FileStep::kWrite, 0);
  EXPECT_EQ(files_in_uploads(), 0u);
  EXPECT_NE(dir_.read("vyx.log").find("(Input/output error), the request is refused\n"), std::string::npos);

  // Holds 65536 bytes. Eight pieces of 8000 fit, and the ninth, at 72000, cannot be stored whole.
  test::TmpfsMount small(64 * 1024);
  // Mounting may not be possible where the tests run; the first half has been checked by then.
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  dir_.write("doruze.ini", "[File IO]\nFileIOLogicalPath1=\\temp\nFileIOPhysicalPath1=" + small.path() +
                               "\nFileRead1=1\nFileWrite1=1\n");
  config_load(true);
  log_open(dir_.path(), false, LOG_TRACE);
  connect();
  RelayRequest big;
  big.upload_piece_size = 8000;
  big.upload("f", "a.bin", std::string(200 * 1024, 'u'));
  EXPECT_EQ(receive(big), 0);
  // files_in_uploads looks at uploads_ only, so the entries of the mount are counted here; the
  // default iterator is the end.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small.path()), {}), 0);
  EXPECT_NE(dir_.read("vyx.log").find("(No space left on device), the request is refused\n"),
            std::string::npos);
}

TEST_P(ReceptionTest, UploadWithoutTempEntryFails) {
  // Without the \temp entry an upload has nowhere to go, so a request that is otherwise complete
  // is refused.
  dir_.write("doruze.ini", "");
  config_load(true);
  EXPECT_EQ(receive_packets({"__BeginCGI", "10001;name.txt", std::string(1, '\0'), "__EndCGI"}), 0);
}

TEST_P(ReceptionTest, PresetsMergeByAddress) {
  set_preset_variable("10.0.0.1", "city", "first");
  set_preset_variable("10.0.0.1", "CITY", "second");  // same name: one preset with the new value
  set_preset_variable("10.0.0.1", "template", "\\site\\a.vtp");
  set_preset_variable("10.0.0.2", "other", "x");

  RelayRequest with_city;
  with_city.remote_addr("10.0.0.1").url_var("City", "sent").form_var("x", "1");
  ASSERT_EQ(receive(with_city), 1);
  // The preset takes the place of the value the client sent under the same name, in whatever case.
  EXPECT_EQ(channel_->get_url_variable("city"), "second");
  // City and x were sent; the city preset reuses the entry of City, and only template takes a new
  // one.
  EXPECT_EQ(channel_->var_count, 3);
  EXPECT_EQ(channel_->vars[2].name, "template");  // appended after the others: a form variable
  EXPECT_EQ(channel_->get_form_variable("template"), "\\site\\a.vtp");

  connect();
  RelayRequest elsewhere;
  elsewhere.remote_addr("10.0.0.3").form_var("x", "1");
  ASSERT_EQ(receive(elsewhere), 1);
  // No preset belongs to this address, so only x is there.
  EXPECT_EQ(channel_->var_count, 1);
}

TEST_P(ReceptionTest, PresetIntoAFullTableFails) {
  set_preset_variable("10.0.0.1", "new", "v");
  RelayRequest full;
  full.remote_addr("10.0.0.1");
  // Fills every entry, so the preset, whose name was not sent, would need one more.
  for (int i = 0; i < kMaxRequestVars; ++i) full.form_var("v" + std::to_string(i), "x");
  EXPECT_EQ(receive(full), 0);

  connect();
  RelayRequest full_same_name;
  full_same_name.remote_addr("10.0.0.1");
  for (int i = 0; i < kMaxRequestVars - 1; ++i) full_same_name.form_var("v" + std::to_string(i), "x");
  // Takes the last free entry: the table is full, but the preset matches this name and replaces
  // its value in place.
  full_same_name.form_var("NEW", "old");
  ASSERT_EQ(receive(full_same_name), 1);  // a preset of a name already sent needs no room
  EXPECT_EQ(channel_->get_form_variable("new"), "v");
}

// Each case sends its packets (the whole request) with a budget of 100 bytes for the request's packets.
struct BudgetCase {
  const char* name;
  std::vector<std::string> packets;
  int result;
};

// The markers count too: 10 + 82 + 8 bytes make exactly 100 in the first case, and one more letter
// makes 101. The repeated value costs 10 + 43 + 43 + 8 = 104, although the second replaces the
// first. Before upload content, 10 + 7 + 11 = 28 bytes are used and 72 are left: pieces of 61
// bytes pass, however many, while one of 91 does not.
const BudgetCase kBudgetCases[] = {
    {"exactly the budget", {"__BeginCGI", "15;" + std::string(79, 'a'), "__EndCGI"}, 1},
    {"one byte more", {"__BeginCGI", "15;" + std::string(80, 'a'), "__EndCGI"}, 0},
    {"one packet alone past it", {"__BeginCGI", "15;" + std::string(200, 'a'), "__EndCGI"}, 0},
    {"the same value again counts again",
     {"__BeginCGI", "15;" + std::string(40, 'a'), "15;" + std::string(40, 'a'), "__EndCGI"},
     0},
    {"upload content is not counted",
     {"__BeginCGI", "10000;f", "10001;a.txt", "\x01" + std::string(60, 'u'), "\x01" + std::string(60, 'u'),
      std::string(1, '\0'), "__EndCGI"},
     1},
    {"upload content must still fit what is left",
     {"__BeginCGI", "10000;f", "10001;a.txt", "\x01" + std::string(90, 'u'), std::string(1, '\0'),
      "__EndCGI"},
     0},
};

TEST_P(ReceptionTest, TheRequestsPacketsHaveAMemoryBudget) {
  log_open(dir_.path(), false, LOG_TRACE);
  ReceptionLimits limits;
  limits.value_bytes = 100;
  for (const BudgetCase& c : kBudgetCases) {
    SCOPED_TRACE(c.name);
    connect();
    const int result = receive(
        [&](RelayClient& r) {
          for (const std::string& p : c.packets)
            if (!r.send_packet(p)) return;
        },
        limits);
    EXPECT_EQ(result, c.result);
  }
  EXPECT_NE(dir_.read("vyx.log").find("Error: The request's values pass 100 bytes, the request is refused\n"),
            std::string::npos);
}

TEST_P(ReceptionTest, NoTimeLeftReceivesNothing) {
  ReceptionLimits limits;
  // Zero means no time at all, not no limit: even a request that is sent at once is refused.
  limits.time = std::chrono::milliseconds(0);
  EXPECT_EQ(receive([](RelayClient& r) { r.send_request(RelayRequest()); }, limits), 0);
}

// What the channel holds after a request, as one text.
std::string received(const ReplyChannel& c, const std::function<std::string(const UploadEntry&)>& content) {
  std::string out = std::to_string(c.server_port) + "|" + std::to_string(c.content_length);
  // Absent text becomes "-" and empty text nothing, so the two stay apart in the comparison.
  auto add = [&](const std::optional<std::string>& text) { out += text ? "|" + *text : "|-"; };
  // Of these types only 3, the port, has no text slot, and the port is already in the text. The
  // unnamed slots are included.
  for (int type = 1; type <= 25; ++type) {
    if (auto* slot = const_cast<ReplyChannel&>(c).cgi_text_slot(type)) add(*slot);
  }
  out += "|" + std::to_string(c.url_count) + "|" + std::to_string(c.var_count) + "|" +
         std::to_string(c.cookie_count) + "|" + std::to_string(c.upload_count);
  for (int i = 0; i < c.var_count; ++i) add(c.vars[i].name), add(c.vars[i].value);
  for (int i = 0; i < c.cookie_count; ++i) add(c.cookies[i].name), add(c.cookies[i].value);
  // Takes the content of each upload through the callback and leaves out its temporary path.
  for (int i = 0; i < c.upload_count; ++i)
    add(c.uploads[i].field), add(c.uploads[i].client_file), add(content(c.uploads[i]));
  return out;
}

// However the relay cuts its writes, the request that comes in is the same.
TEST_P(ReceptionTest, ARequestIsTheSameHoweverItsBytesArrive) {
  RelayRequest request;
  request.request_method("POST").remote_addr("127.0.0.1").query_string(std::string(3000, 'q'));
  request.url_var("a", "1").form_var("long", std::string(5000, 'l')).form_var("", "").cookie("c", "v");
  request.upload_piece_size = 700;
  // The content is made of the very bytes that mark a content packet and its end, so data taken
  // for a marker would show.
  request.upload("f", "f.bin", std::string(4000, '\x01') + std::string("\0\xff", 2));
  const std::vector<std::string> messages = test::pipe_messages(request);
  const std::string all = test::joined(messages);
  const std::vector<std::string> bytes = test::single_bytes(all);

  using Send = std::function<bool(int)>;
  // TCP is a stream and may be cut anywhere, even between single bytes. The pipe keeps message
  // borders, so there only the number of messages per call can vary.
  const std::vector<std::pair<const char*, Send>> ways =
      GetParam() ? std::vector<std::pair<const char*, Send>>{
                       {"one send", [&](int fd) { return test::send_each(fd, {all}); }},
                       {"one byte per send", [&](int fd) { return test::send_each(fd, bytes); }},
                   }
                 : std::vector<std::pair<const char*, Send>>{
                       {"one message per send", [&](int fd) { return test::send_each(fd, messages); }},
                       {"messages batched", [&](int fd) { return test::send_batched(fd, messages); }},
                   };
  std::vector<std::string> results;
  for (const auto& [name, send] : ways) {
    SCOPED_TRACE(name);
    connect();
    ASSERT_EQ(receive([&](RelayClient& r) { EXPECT_TRUE(send(r.fd())); }), 1);
    // Turned into text now, because the next connect() replaces the channel.
    results.push_back(received(*channel_, [&](const UploadEntry& u) { return upload_content(u); }));
  }
  // A plain comparison, so a failure does not print thousands of bytes.
  EXPECT_TRUE(results[0] == results[1]);
  // Two results that had both lost the long value would be equal too.
  EXPECT_NE(results[0].find(std::string(5000, 'l')), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceptionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

// The preset link: a worker per connection stores one triple from a loopback peer.
class PresetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_preset_variables_for_test();
    config_set_program_dir(dir_.path());
    config_load(true);
  }
  // Sends packets to a worker over loopback TCP and waits for the worker to finish.
  void send(const std::vector<std::string>& packets) {
    UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
    RelayClient client =
        RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
    UniqueFd conn = accept_connection(listener.get());
    // The lambda is mutable because the descriptor it owns is moved out of it into the worker.
    std::thread worker([c = std::move(conn)]() mutable { preset_port_worker(std::move(c)); });
    // A triple is the address, the name and the value, one packet each.
    for (const std::string& p : packets) client.send_packet(p);
    client.shutdown_write();
    worker.join();
  }
  int merged_count(const std::string& address) {
    ReplyChannel channel;
    // Merging succeeds even when the address has no preset; the channel then simply stays at zero
    // variables.
    EXPECT_EQ(merge_preset_variables(address, channel), 1);
    return channel.var_count;
  }
  test::TempDir dir_;
};

TEST_F(PresetLinkTest, TripleIsStoredAndABrokenOneIsNot) {
  send({"10.1.1.1", "city", "Oslo"});
  EXPECT_EQ(merged_count("10.1.1.1"), 1);
  send({"10.1.1.2", "city"});  // closes after the name
  EXPECT_EQ(merged_count("10.1.1.2"), 0);
}

// A peer that announces a huge value or stops sending gives the worker back at once or by the deadline.
TEST_F(PresetLinkTest, ATripleIsBoundInTimeAndMemory) {
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
  RelayClient client =
      RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
  UniqueFd conn = accept_connection(listener.get());
  // A length goes before the text on TCP, lowest byte first: these four bytes are 0x40000000.
  const std::string huge_length("\x00\x00\x00\x40", 4);  // 1 GiB announced, never sent
  ASSERT_TRUE(client.send_packet("10.1.1.3"));
  ASSERT_TRUE(client.send_raw(huge_length));
  // A minute is allowed and the connection stays open, so a prompt 0 can only come from the limit
  // of 1024 bytes, found from the length alone.
  EXPECT_EQ(receive_preset_triple(conn.get(), {std::chrono::milliseconds(60000), 1024}), 0);

  UniqueFd listener2 = tcp_listen("127.0.0.1", 0, 1);
  RelayClient stalled =
      RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener2.get())));
  UniqueFd conn2 = accept_connection(listener2.get());
  ASSERT_TRUE(stalled.send_packet("10.1.1.4"));  // then nothing, the connection left open
  const auto start = std::chrono::steady_clock::now();
  // Here the memory limit is the usual one, and the 300 ms are what ends the wait.
  EXPECT_EQ(receive_preset_triple(conn2.get(), {std::chrono::milliseconds(300), kRequestValueLimit}), 0);
  // Far above the 300 ms, to leave room for a slow machine, yet still proof that the worker does
  // not wait for the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(merged_count("10.1.1.3") + merged_count("10.1.1.4"), 0);
}

TEST_F(PresetLinkTest, OnlyLoopbackOrConfiguredPeers) {
  auto v4 = [](const char* text) {
    // Zeroed and large enough for either address family, so both helpers can return the same type.
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, text, &in.sin_addr);
    return s;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in6&>(s);
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in.sin6_addr);
    return s;
  };
  ServerConfig cfg;
  cfg.preset_peers = {"192.0.2.7"};
  EXPECT_TRUE(preset_peer_allowed(v4("127.0.0.1"), cfg));
  EXPECT_TRUE(preset_peer_allowed(v4("127.3.2.1"), cfg));
  EXPECT_TRUE(preset_peer_allowed(v6("::1"), cfg));
  // An IPv4 loopback peer written as a mapped IPv6 address is recognised as well.
  EXPECT_TRUE(preset_peer_allowed(v6("::ffff:127.0.0.1"), cfg));
  EXPECT_TRUE(preset_peer_allowed(v4("192.0.2.7"), cfg));
  // A configured peer lets in its own address, not its neighbour.
  EXPECT_FALSE(preset_peer_allowed(v4("192.0.2.8"), cfg));
  EXPECT_FALSE(preset_peer_allowed(v6("2001:db8::1"), cfg));
}

}  // namespace
}  // namespace vyx
