#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

bool is_cloexec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(TcpSocket, ListensOnFreePortConnectsAndAccepts) {
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 10);
  ASSERT_TRUE(listener) << std::strerror(errno);
  const int port = bound_port(listener.get());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(is_cloexec(listener.get()));

  UniqueFd client = tcp_connect("127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(client) << std::strerror(errno);
  UniqueFd server = accept_connection(listener.get());
  ASSERT_TRUE(server);
  EXPECT_TRUE(is_cloexec(client.get()));
  EXPECT_TRUE(is_cloexec(server.get()));

  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);

  ASSERT_EQ(::send(client.get(), "abc", 3, MSG_NOSIGNAL), 3);
  char buf[8] = {};
  ASSERT_EQ(::recv(server.get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(TcpSocket, TimeoutsAreSetInMilliseconds) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  ASSERT_TRUE(set_send_timeout(a.get(), kConnectionTimeoutMs));
  ASSERT_TRUE(set_receive_timeout(a.get(), 1500));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(a.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 20);
  EXPECT_EQ(tv.tv_usec, 0);
  ASSERT_EQ(::getsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_FALSE(set_send_timeout(-1, 1000));
}

// The server sets the connection time-outs once on its TCP listening sockets: every connection accepted from
// one takes them over.
TEST(TcpSocket, AcceptedConnectionsTakeOverTheListenersTimeouts) {
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 10);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(set_send_timeout(listener.get(), kConnectionTimeoutMs));
  ASSERT_TRUE(set_receive_timeout(listener.get(), 1500));
  UniqueFd client = tcp_connect("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
  ASSERT_TRUE(client);
  UniqueFd conn = accept_connection(listener.get());
  ASSERT_TRUE(conn);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 20);
  ASSERT_EQ(::getsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
}

TEST(TcpSocket, FailuresGiveInvalidSocketWithErrno) {
  EXPECT_FALSE(tcp_listen("not an address", 0, 10));
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 10);
  ASSERT_TRUE(listener);
  const auto port = static_cast<uint16_t>(bound_port(listener.get()));
  // The same port cannot be bound twice while it is listened on.
  errno = 0;
  EXPECT_FALSE(tcp_listen("127.0.0.1", port, 10));
  EXPECT_EQ(errno, EADDRINUSE);
  listener.reset();
  errno = 0;
  EXPECT_FALSE(tcp_connect("127.0.0.1", port));
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(SeqpacketSocket, KeepsMessageBoundariesAndMode) {
  test::TempDir dir;
  const std::string path = dir.path() + "/vyx_pipe";
  UniqueFd listener = seqpacket_listen(path, 10);
  ASSERT_TRUE(listener) << std::strerror(errno);
  EXPECT_TRUE(is_cloexec(listener.get()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  UniqueFd client = seqpacket_connect(path);
  ASSERT_TRUE(client) << std::strerror(errno);
  UniqueFd server = accept_connection(listener.get());
  ASSERT_TRUE(server);
  EXPECT_TRUE(is_cloexec(client.get()));

  ASSERT_EQ(::send(client.get(), "abcd", 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::send(client.get(), "ef", 2, MSG_NOSIGNAL), 2);
  char buf[16];
  EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 2);
}

// A group the test may give its own files: any group for root, else one of its own.
gid_t a_group_of_ours() {
  if (::geteuid() == 0) return 65534;
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] != ::getegid()) return groups[i];
  return ::getegid();
}

TEST(SeqpacketSocket, TakesTheGroupItIsGivenOrFailsLeavingNoFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "/vyx_pipe";
  const gid_t group = a_group_of_ours();
  {
    UniqueFd listener = seqpacket_listen(path, 10, group);
    ASSERT_TRUE(listener) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  if (::geteuid() == 0) return;  // root may give a file any group
  std::filesystem::remove(path);
  errno = 0;
  EXPECT_FALSE(seqpacket_listen(path, 10, 0));  // root's group, which is not ours
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SeqpacketSocket, InternalPathFormIsAccepted) {
  test::TempDir dir;
  std::string internal = dir.path() + "\\vyx_pipe";
  UniqueFd listener = seqpacket_listen(internal, 10);
  ASSERT_TRUE(listener) << std::strerror(errno);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/vyx_pipe"));
  EXPECT_TRUE(seqpacket_connect(dir.path() + "/vyx_pipe"));
}

TEST(SeqpacketSocket, StaleFileIsReplacedLiveOneRefused) {
  test::TempDir dir;
  const std::string path = dir.path() + "/vyx_pipe";
  {
    UniqueFd first = seqpacket_listen(path, 10);
    ASSERT_TRUE(first);
    errno = 0;
    EXPECT_FALSE(seqpacket_listen(path, 10));  // someone listens: left alone
    EXPECT_EQ(errno, EADDRINUSE);
  }
  // The first listener is gone but its file stays, as after a crash.
  ASSERT_TRUE(std::filesystem::exists(path));
  UniqueFd second = seqpacket_listen(path, 10);
  ASSERT_TRUE(second) << std::strerror(errno);
  EXPECT_TRUE(seqpacket_connect(path));
}

TEST(SeqpacketSocket, RefusesWhatIsNotAStaleSocket) {
  test::TempDir dir;
  const std::string file = dir.path() + "/plain";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_FALSE(seqpacket_listen(file, 10));
  EXPECT_TRUE(std::filesystem::exists(file));  // a regular file is never removed
  EXPECT_FALSE(seqpacket_listen(dir.path() + "/" + std::string(200, 'x'), 10));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(seqpacket_connect(dir.path() + "/missing"));
}

// errno of seqpacket_listen(path), called from a thread of its own that runs as an unprivileged user when we
// are root (Linux credentials are per thread at the system call), so that folder rights apply as they do to
// the service's own user.
int listen_errno_unprivileged(const std::string& path) {
  int result = 0;
  std::thread caller([&] {
    if (::geteuid() == 0) {
      constexpr long kNobody = 65534;
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
          ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
        result = -1;
        return;
      }
    }
    errno = 0;
    result = seqpacket_listen(path, 10) ? 0 : errno;
  });
  caller.join();
  return result;
}

TEST(SeqpacketSocket, AFailedBindNamesItsOwnCause) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);                  // the unprivileged caller walks through it
  const std::string closed = dir.path() + "/closed";  // a folder nobody but root may write to
  std::filesystem::create_directory(closed);
  {
    UniqueFd left = seqpacket_listen(closed + "/stale", 10);  // its process ends: a stale file stays
    ASSERT_TRUE(left) << std::strerror(errno);
  }
  ::chmod((closed + "/stale").c_str(), 0666);  // anyone may find out that nobody listens on it
  dir.write("plain", "");
  UniqueFd live = seqpacket_listen(dir.path() + "/live", 10);
  ASSERT_TRUE(live) << std::strerror(errno);
  ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
  const struct {
    const char* name;
    int expected;
  } cases[] = {
      {"missing/vyx_pipe", ENOENT},  // a folder that is not there
      {"plain/vyx_pipe", ENOTDIR},   // a file where the folder should be
      {"closed/vyx_pipe", EACCES},   // a folder we may not write to
      {"closed/stale", EACCES},      // a stale socket that we may not remove
      {"live", EADDRINUSE},          // someone listens on it
      {"plain", EADDRINUSE},         // a file that is not a socket
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    EXPECT_EQ(listen_errno_unprivileged(path), c.expected)
        << c.name << ": " << std::strerror(listen_errno_unprivileged(path));
  }
  EXPECT_TRUE(std::filesystem::exists(closed + "/stale"));
  ::chmod(closed.c_str(), 0755);  // so that the folder can be removed
}

// Nothing sent: a read would block. Data or the peer's end: it would not, and the data stays to be read.
TEST(SocketReadiness, ReadWouldNotBlockTakesNothing) {
  test::TempDir dir;
  UniqueFd tcp_listener = tcp_listen("127.0.0.1", 0, 10);
  UniqueFd pipe_listener = seqpacket_listen(dir.path() + "/vyx_pipe", 10);
  ASSERT_TRUE(tcp_listener && pipe_listener);
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "pipe");
    UniqueFd client = tcp ? tcp_connect("127.0.0.1", static_cast<uint16_t>(bound_port(tcp_listener.get())))
                          : seqpacket_connect(dir.path() + "/vyx_pipe");
    UniqueFd server = accept_connection(tcp ? tcp_listener.get() : pipe_listener.get());
    ASSERT_TRUE(client && server);
    EXPECT_FALSE(read_would_not_block(server.get()));
    ASSERT_EQ(::send(client.get(), "abcd", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(read_would_not_block(server.get()));
    char buf[8];
    EXPECT_EQ(::recv(server.get(), buf, sizeof buf, 0), 4);
    EXPECT_FALSE(read_would_not_block(server.get()));
    client.reset();
    EXPECT_TRUE(read_would_not_block(server.get()));
  }
}

}  // namespace
}  // namespace vyx
