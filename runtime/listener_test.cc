#include "runtime/listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/socket.h"
#include "runtime/connection_count.h"
#include "runtime/log.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

// A worker's own take of a waiting connection, on a listening socket of the test's: what it accepts, what
// it leaves in the kernel's queue and what it leaves to the listener.
class TakeWaitingConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_open(dir_.path(), false, LOG_TRACE);
    listening_ = tcp_listen("127.0.0.1", 0, 16);
    ASSERT_TRUE(listening_.valid());
    ASSERT_TRUE(set_accept_nonblocking(listening_.get()));
    spec_.listen_fd = listening_.get();
    spec_.gate = &gate_;
    spec_.counted = true;
    spec_.inbox = std::make_shared<ListenerInbox>();
    spec_.make_job = [this](UniqueFd conn, bool expired) -> Job {
      ++jobs_made_;
      EXPECT_FALSE(expired);
      return [this, c = std::move(conn)] {
        char buf[16];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        served_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      };
    };
  }

  UniqueFd connect_client(std::string_view first_bytes) {
    UniqueFd client = tcp_connect("127.0.0.1", static_cast<uint16_t>(bound_port(listening_.get())));
    EXPECT_TRUE(client.valid());
    if (!first_bytes.empty()) {
      EXPECT_EQ(::send(client.get(), first_bytes.data(), first_bytes.size(), 0),
                static_cast<ssize_t>(first_bytes.size()));
    }
    return client;
  }

  // Waits until the connection is in the accept queue (and its bytes, if any, have come).
  void wait_queued() {
    pollfd p{listening_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ::usleep(20000);
  }

  static bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }

  test::TempDir dir_;
  UniqueFd listening_;
  PauseGate gate_;
  ListenerSpec spec_;
  int jobs_made_ = 0;
  std::string served_;
};

TEST_F(TakeWaitingConnectionTest, AConnectionWithItsFirstBytesBecomesTheWorkersJob) {
  const int32_t before = connection_count_get();
  EXPECT_FALSE(take_waiting_connection(spec_));  // nothing waits
  EXPECT_EQ(connection_count_get(), before);

  UniqueFd client = connect_client("hello");
  wait_queued();
  Job job = take_waiting_connection(spec_);
  ASSERT_TRUE(job);
  EXPECT_EQ(jobs_made_, 1);
  EXPECT_EQ(connection_count_get(), before + 1);  // counted as the listener counts its own
  job();
  EXPECT_EQ(served_, "hello");
  EXPECT_TRUE(spec_.inbox->take().empty());
  EXPECT_NE(dir_.read("vyx.log").find("Received a request from the client to connect\n"), std::string::npos);
  connection_count_down();
}

TEST_F(TakeWaitingConnectionTest, AConnectionWithoutBytesIsLeftToTheListener) {
  const int32_t before = connection_count_get();
  UniqueFd client = connect_client("");
  wait_queued();
  EXPECT_FALSE(take_waiting_connection(spec_));
  EXPECT_EQ(jobs_made_, 0);
  EXPECT_EQ(connection_count_get(), before + 1);
  std::vector<UniqueFd> left = spec_.inbox->take();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(spec_.inbox->take().empty());
  for (std::size_t i = 0; i < left.size(); ++i) connection_count_down();
}

TEST_F(TakeWaitingConnectionTest, NothingIsTakenWhilePausedOrWhileConnectionsWaitInTheListener) {
  const int32_t before = connection_count_get();
  UniqueFd client = connect_client("queued");
  wait_queued();
  gate_.pause();
  EXPECT_FALSE(take_waiting_connection(spec_));
  gate_.resume();
  spec_.inbox->connections_wait = true;
  EXPECT_FALSE(take_waiting_connection(spec_));
  EXPECT_EQ(connection_count_get(), before);
  EXPECT_EQ(jobs_made_, 0);
  // Still in the kernel's queue, for whoever takes it next.
  spec_.inbox->connections_wait = false;
  Job job = take_waiting_connection(spec_);
  ASSERT_TRUE(job);
  job();
  EXPECT_EQ(served_, "queued");
  connection_count_down();
}

// Once the listener has ended, its socket is served by no one: nothing is taken, and a connection a worker
// accepted just before is refused by the inbox (the worker then closes and uncounts it).
TEST_F(TakeWaitingConnectionTest, AfterTheListenerHasEndedNothingIsTaken) {
  const int32_t before = connection_count_get();
  UniqueFd client = connect_client("");
  wait_queued();
  UniqueFd accepted_before = accept_connection(listening_.get());  // as a worker just before the end
  ASSERT_TRUE(accepted_before.valid());
  EXPECT_TRUE(spec_.inbox->close().empty());
  EXPECT_TRUE(spec_.inbox->ended());
  EXPECT_FALSE(spec_.inbox->put(std::move(accepted_before)));
  EXPECT_TRUE(closed_by_peer(client.get()));
  UniqueFd later = connect_client("later");
  wait_queued();
  EXPECT_FALSE(take_waiting_connection(spec_));
  EXPECT_EQ(connection_count_get(), before);
  EXPECT_EQ(jobs_made_, 0);
  EXPECT_TRUE(accept_connection(listening_.get()).valid());  // still in the kernel's queue
}

}  // namespace
}  // namespace vyx
