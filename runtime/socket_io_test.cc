#include "runtime/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "runtime/config.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// A listener on loopback and the peer end of each connection made to it.
class SocketIoTest : public ::testing::Test {
 protected:
  SocketIoTest() {
    dir_.write("doruze.ini",
               "[Admin]\nSocketTimeout=7\n[Log]\nLogLevel=1\nLogFilePath=" + dir_.path() + "\n");
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    config_set_program_dir(dir_.path());
    config_load(true);
    port_ = static_cast<uint16_t>(bound_port(listener_.get()));
  }

  // Connects with the given time-out and accepts the peer.
  void connect(int64_t timeout_ms) {
    ASSERT_EQ(socket_connect("127.0.0.1", port_, client_, timeout_ms), 1);
    peer_ = accept_connection(listener_.get());
    ASSERT_TRUE(peer_);
  }
  std::string peer_read(std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = ::recv(peer_.get(), got.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
  }
  static int64_t timeout_of(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, option, &tv, &len);
    return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
  }

  test::TempDir dir_;
  UniqueFd listener_ = tcp_listen("127.0.0.1", 0, 8);
  uint16_t port_ = 0;
  UniqueFd client_, peer_;
};

TEST_F(SocketIoTest, LooksUpNamesAndThisMachine) {
  std::string name = "localhost", address;
  EXPECT_EQ(resolve_host_address(name, address), 1);
  EXPECT_EQ(address, "127.0.0.1");
  name.clear();
  EXPECT_EQ(resolve_host_address(name, address), 1);
  EXPECT_FALSE(name.empty());  // this machine's name, written back
  name = "no-such-host.invalid";
  address = "kept";
  EXPECT_EQ(resolve_host_address(name, address), 0);
  EXPECT_EQ(address, "kept");
}

TEST_F(SocketIoTest, ConnectSetsTheTimeOutsOrTheConfiguredOne) {
  connect(1500);
  EXPECT_EQ(timeout_of(client_.get(), SO_SNDTIMEO), 1500);
  EXPECT_EQ(timeout_of(client_.get(), SO_RCVTIMEO), 1500);
  connect(0);
  EXPECT_EQ(timeout_of(client_.get(), SO_RCVTIMEO), 7000);
  // Beyond 32 bits of milliseconds.
  connect(int64_t{5'000'000} * 1000);
  EXPECT_EQ(timeout_of(client_.get(), SO_RCVTIMEO), int64_t{5'000'000} * 1000);
}

TEST_F(SocketIoTest, ConnectFailsOnAnAddressThatIsNoneOrAPortWithoutListener) {
  UniqueFd fd;
  EXPECT_EQ(socket_connect("localhost", port_, fd, 1000), 0);  // names are looked up before, not here
  EXPECT_EQ(socket_connect("127.0.0.1.5", port_, fd, 1000), 0);
  const uint16_t closed_port = port_;
  listener_.reset();
  EXPECT_EQ(socket_connect("127.0.0.1", closed_port, fd, 1000), 0);
  EXPECT_FALSE(fd);
}

TEST_F(SocketIoTest, SendsWholeTextsAndLogsThemWithoutPrefix) {
  connect(5000);
  EXPECT_EQ(socket_send_text(client_.get(), "HELO there\r\n"), 1);
  EXPECT_EQ(peer_read(12), "HELO there\r\n");
  EXPECT_NE(dir_.read("vyx.log").find("HELO there\\x0D\n"), std::string::npos);  // the CR escaped
  EXPECT_EQ(dir_.read("vyx.log").find("TID="), std::string::npos);

  // Far more than the socket buffers take at once: sent in pieces, all of it arrives, nothing logged.
  const std::string block(8 << 20, 'b');
  std::string got;
  std::thread reader([&] { got = peer_read(block.size()); });
  EXPECT_EQ(socket_send_bytes(client_.get(), block), 1);
  reader.join();
  EXPECT_EQ(got, block);
  EXPECT_EQ(dir_.read("vyx.log").find("bbbb"), std::string::npos);
}

TEST_F(SocketIoTest, ASendToAClosedPeerFailsWithoutASignal) {
  connect(5000);
  peer_.reset();
  int result = 1;
  // The first sends may still be taken by the local stack; the reset that follows makes them fail.
  for (int i = 0; i < 100 && result == 1; ++i)
    result = socket_send_bytes(client_.get(), std::string(4096, 'x'));
  EXPECT_EQ(result, 0);
}

TEST_F(SocketIoTest, ReceivesWhatArrivedTheEndOrATimeOut) {
  connect(200);
  ASSERT_EQ(::send(peer_.get(), "abcdef", 6, 0), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string out = "old";
  EXPECT_EQ(socket_receive_text(client_.get(), out, 4), 1);  // at most size - 1
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(socket_receive_text(client_.get(), out, 1), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(socket_receive_text(client_.get(), out, 8192), 1);
  EXPECT_EQ(out, "def");

  out = "kept";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket_receive_text(client_.get(), out, 8192), 0);  // silent peer: the time-out
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(out, "kept");

  peer_.reset();
  EXPECT_EQ(socket_receive_text(client_.get(), out, 8192), 1);  // closed: the empty text
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vyx
