// VyxService running programs and talking to a TCP peer for a page: vyxrun with its output in a variable, and
// a socket round trip whose handle a second request closes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

constexpr const char* kRunPage =
    "<vyxrun exe=\"printf\" inpara=\"[%s] #url.arg#\" outvar=\"said\">"
    "<vyxrun exe=\"ls\" inpara=\"/proc/self/fd\" outvar=\"fds\">"
    "<vyxprint>said=#said#;fds=#fds#;</vyxprint>";

constexpr const char* kOpenPage =
    "<vyxsocketopen IPAddress=\"127.0.0.1\" PortNumber=#url.port# Handle=h RetVar=r>"
    "<vyxsocketsendtext Text=\"ping\" Handle=#h# RetVar=s>"
    "<vyxsocketrcvtext Text=got Handle=#h# RetVar=t>"
    "<vyxprint>handle=#h#;#r#-#s#-#t#;got=#got#;</vyxprint>";

constexpr const char* kClosePage =
    "<vyxsocketclose Handle=#url.h# RetVar=c><vyxsocketsendtext Text=late Handle=#url.h# RetVar=s>"
    "<vyxprint>closed=#c#-#s#;</vyxprint>";

// An echo peer on 127.0.0.1 for one connection; it notes when that connection ends.
class EchoPeer {
 public:
  EchoPeer() : listener_(tcp_listen("127.0.0.1", 0, 4)), thread_([this] { serve(); }) {}
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return bound_port(listener_.get()); }
  bool ended() const { return ended_; }

 private:
  void serve() {
    pollfd waiting{listener_.get(), POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 10) == 0) {
    }
    if (stop_) return;
    UniqueFd conn = accept_connection(listener_.get());
    set_receive_timeout(conn.get(), 20);
    char buffer[1024];
    while (!stop_) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n > 0) ::send(conn.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ended_ = !stop_;
  }

  UniqueFd listener_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::thread thread_;
};

class ProgramsSocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_.file("site"));
    site_.write("site/run.vtp", kRunPage);
    site_.write("site/open.vtp", kOpenPage);
    site_.write("site/close.vtp", kClosePage);
    ServiceSetup setup;
    setup.extra_ini = site_template_ini(site_.file("site")) + "[VyxRun]\nVyxRunEnabled=1\n";
    ASSERT_TRUE(service_.start(setup)) << service_.errors() << service_.log();
  }

  std::string page(const std::string& name, const std::string& var, const std::string& value) {
    RelayRequest r;
    r.remote_addr("127.0.0.1").url_var("template", "site/" + name).url_var(var, value);
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    EXPECT_TRUE(client.send_request(r));
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    return reply.text;
  }

  TempDir site_;
  ServiceProcess service_;
};

TEST_F(ProgramsSocketsTest, APageRunsAProgramWithoutAShellAndTheChildHoldsOnlyItsStandardDescriptors) {
  const std::string text = page("run", "arg", "a;touch " + site_.file("x"));
  EXPECT_NE(text.find("said=[a;touch][" + site_.file("x") + "];"), std::string::npos) << text;
  // ls's own listing of the folder is its 3: the service's listeners, pipe and log never reach the child.
  EXPECT_NE(text.find("fds=0\n1\n2\n3\n;"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(site_.file("x")));
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

TEST_F(ProgramsSocketsTest, ASocketOpenedByOneRequestIsClosedByAnother) {
  EchoPeer peer;
  const std::string opened = page("open", "port", std::to_string(peer.port()));
  EXPECT_NE(opened.find(";1-1-1;got=ping;"), std::string::npos) << opened;
  const std::size_t at = opened.find("handle=");
  ASSERT_NE(at, std::string::npos) << opened;
  const std::string handle = opened.substr(at + 7, opened.find(';', at) - at - 7);

  const std::string closed = page("close", "h", handle);
  EXPECT_NE(closed.find("closed=1-0;"), std::string::npos) << closed;
  for (int i = 0; i < 200 && !peer.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer.ended());
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
}

}  // namespace
}  // namespace vyx::test
