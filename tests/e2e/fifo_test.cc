// The real VyxService with tags whose file is a named pipe that nothing holds at its other end: an open of
// such a file would wait for ever. Each tag refuses it at once with its own page and line, and no other
// page waits meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "tests/e2e/service_process.h"
#include "tests/support/eventually.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// Only a fault lets a page wait this long for a pipe: the pipes are then given a partner, so that the test
// ends and fails instead of hanging.
constexpr std::chrono::seconds kSafetyNet{60};

// While the test runs, after kSafetyNet, opens each pipe at both ends for a moment, which lets any open that
// waits for a partner go on. Whether it had to is partnered().
class PipeRescue {
 public:
  explicit PipeRescue(std::vector<std::string> pipes) : pipes_(std::move(pipes)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PipeRescue() {
    done_ = true;
    thread_.join();
  }
  PipeRescue(const PipeRescue&) = delete;
  PipeRescue& operator=(const PipeRescue&) = delete;

  bool partnered() const { return partnered_; }

 private:
  void run() {
    if (eventually([this] { return done_.load(); }, kSafetyNet)) return;
    partnered_ = true;
    while (!done_) {
      for (const std::string& pipe : pipes_) UniqueFd(::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the rescue's own pace, not a wait
    }
  }

  std::vector<std::string> pipes_;
  std::atomic<bool> done_{false}, partnered_{false};
  std::thread thread_;
};

struct PipeCase {
  const char* name;
  std::string page;   // the template; "after" follows a tag that stops the page
  std::string shown;  // in the reply
  std::string line;   // in the log
};

class NamedPipeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"site", "files", "spool"}) std::filesystem::create_directories(dir_.file(sub));
    dir_.write("files/plain.txt", "plain\n");
    dir_.write("site/plain.vtp",
               "<vyxfileopen name=\"\\files\\plain.txt\" as=\"p\"><vyxfilegetline file=\"p\" result=\"l\">"
               "<vyxprint>[#l#]</vyxprint>");
    for (const char* pipe : {"files/ff", "site/ff.vtp"})
      ASSERT_EQ(::mkfifo(dir_.file(pipe).c_str(), 0600), 0);
  }

  bool start() {
    ServiceSetup setup;
    setup.extra_ini =
        site_template_ini(dir_.file("site")) +
        "[File IO]\nFileIOLogicalPath1=\\files\nFileIOPhysicalPath1=" + dir_.file("files") +
        "\nFileRead1=1\nFileWrite1=1\n[VyxRun]\nVyxRunEnabled=1\n[SMTP]\nSMTP_Server=127.0.0.1\n"
        "MailSpoolPath=" +
        dir_.file("spool") + "\n";
    return service_.start(setup);
  }

  static RelayRequest page_request(const std::string& page) {
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", "site/" + page);
    return r;
  }

  TempDir dir_;
  ServiceProcess service_;
};

TEST_F(NamedPipeFiles, ATagNamingAPipeIsRefusedAtOnceAndNoOtherPageWaits) {
  const std::string fifo = dir_.file("files/ff");
  const std::string not_regular = "Error: Not a regular file, refused: \\files\\ff";
  const std::vector<PipeCase> cases = {
      {"vyxfileopen read", "<vyxfileopen name=\"\\files\\ff\" mode=\"read\" as=\"f\">after",
       "Error Code = 10260", not_regular},
      {"vyxfileopen write", "<vyxfileopen name=\"\\files\\ff\" mode=\"write\" as=\"f\">after",
       "Error Code = 10260", not_regular},
      {"vyxfileopen append", "<vyxfileopen name=\"\\files\\ff\" mode=\"append\" as=\"f\">after",
       "Error Code = 10260", not_regular},
      {"vyxFileCopy from", "<vyxFileCopy from=\"\\files\\ff\" to=\"\\files\\c.txt\" ret=\"r\">after",
       "Error Code = 10260", not_regular},
      {"vyxFileCopy to", "<vyxFileCopy from=\"\\files\\plain.txt\" to=\"\\files\\ff\" ret=\"r\">after",
       "Error Code = 10260", not_regular},
      {"vyxgetprofile", "<vyxgetprofile file=\"\\files\\ff\" section=\"S\" key=\"k\" result=\"v\">after",
       "Error Code = 10910", not_regular},
      {"vyxputprofile", "<vyxputprofile file=\"\\files\\ff\" section=\"S\" key=\"k\" value=\"v\">after",
       "Error Code = 10910", not_regular},
      {"vyxprint file", "<vyxprint file=\"\\files\\ff\">x</vyxprint>", "Error Code = 10260", not_regular},
      {"vyxmail attach",
       "<vyxmail from=\"vyx@localhost\" to=\"r@example.com\" subject=\"s\" attach=\"\\files\\ff\">body"
       "</vyxmail>after",
       "Error Code = 10230", "Error: VyxMail attachment is no file that can be read: \\files\\ff"},
      {"vyxeval CodeFile", "<vyxeval CodeFile=\"\\files\\ff\">after", "Error Code = 10260",
       "Error: Code file could not be read, VyxEval refused: "},
      {"vyxinclude", "<vyxinclude template=\"site/ff\">after", "Error Code = 10220",
       "Error: Open Template Failed"},
      {"vyxcheck CodeFile", "<vyxcheck CodeFile=\"\\files\\ff\" RetVar=\"v\"><vyxprint>[v=#v#]</vyxprint>",
       "[v=0]", ""},
      {"vyxrun output", "<vyxrun exe=\"true > " + fifo + "\">after", "Error Code = 10210",
       "Error: VyxRun output file could not be made: " + fifo},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    dir_.write("site/pipe" + std::to_string(i) + ".vtp", cases[i].page);
  ASSERT_TRUE(start()) << service_.errors() << service_.log();
  PipeRescue rescue({fifo, dir_.file("site/ff.vtp")});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PipeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    RelayClient piped = RelayClient::connect_pipe(service_.pipe_path());
    ASSERT_TRUE(piped.send_request(page_request("pipe" + std::to_string(i))));
    // Asked while the other page runs: a page waiting for its pipe would hold up this one too.
    RelayClient other = RelayClient::connect_pipe(service_.pipe_path());
    ASSERT_TRUE(other.send_request(page_request("plain")));
    const RelayReply served = other.read_reply();
    ASSERT_TRUE(served.ended) << served.error;
    EXPECT_NE(served.text.find("[plain]"), std::string::npos) << served.text;

    const RelayReply reply = piped.read_reply();
    ASSERT_TRUE(reply.ended) << reply.error;
    EXPECT_NE(reply.text.find(c.shown), std::string::npos) << reply.text;
    EXPECT_EQ(reply.text.find("after"), std::string::npos) << reply.text;
    EXPECT_NE(service_.log().find(c.line), std::string::npos) << service_.log();
    ASSERT_FALSE(rescue.partnered()) << "a page waited for its pipe";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("spool")));
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
