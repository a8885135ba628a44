#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/socket.h"

extern char** environ;

namespace vyx {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyx_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string content(const std::string& name) const {
    std::ifstream in(path(name));
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_;
};

TEST_F(FsTest, RenameNeverReplaces) {
  put("a", "A");
  put("b", "B");
  errno = 0;
  EXPECT_EQ(rename_noreplace(path("a"), path("b")), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(content("a"), "A");
  EXPECT_EQ(content("b"), "B");

  EXPECT_EQ(rename_noreplace(dir_ + "\\a", dir_ + "\\c"), 0);  // internal path form
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  EXPECT_EQ(content("c"), "A");

  std::filesystem::create_directory(path("d"));
  EXPECT_EQ(rename_noreplace(path("c"), path("d")), -1);  // not even onto a directory
  EXPECT_EQ(rename_noreplace(path("d"), path("e")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(path("e")));
  EXPECT_EQ(rename_noreplace(path("missing"), path("f")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsTest, RemoveDeletesFilesOnly) {
  put("a", "A");
  std::filesystem::create_directory(path("d"));
  EXPECT_EQ(remove_file(dir_ + "\\a"), 0);
  EXPECT_FALSE(std::filesystem::exists(path("a")));
  EXPECT_EQ(remove_file(path("d")), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(path("d")));
  EXPECT_EQ(remove_file(path("a")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsTest, OpenCloexecAndFdLimit) {
  UniqueFd fd = open_cloexec(dir_ + "\\new", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(fd);
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(open_cloexec(path("new"), O_WRONLY | O_CREAT | O_EXCL));

  EXPECT_EQ(raise_fd_limit(), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(ClockTest, SteadyMsNeverGoesBack) {
  std::int64_t last = steady_ms();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = steady_ms();
    EXPECT_GE(now, last);
    last = now;
  }
}

// The descriptors a child process started now holds: a shell lists its own open descriptors (the glob's own
// directory descriptor is closed again before the test runs, so it does not show).
std::set<int> child_descriptors() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c",
                        "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done", nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  std::set<int> fds;
  std::istringstream lines(text);
  for (int fd; lines >> fd;) fds.insert(fd);
  return fds;
}

TEST_F(FsTest, ChildInheritsNoDescriptorOfOurs) {
  put("plain", "x");
  File file = File::open(path("plain"), "r");
  UniqueFd raw = open_cloexec(path("raw"), O_WRONLY | O_CREAT);
  UniqueFd listener = tcp_listen("127.0.0.1", 0, 4);
  UniqueFd client = tcp_connect("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
  UniqueFd accepted = accept_connection(listener.get());
  ASSERT_TRUE(file && raw && listener && client && accepted);

  const std::set<int> seen = child_descriptors();
  EXPECT_TRUE(seen.count(0) && seen.count(1) && seen.count(2)) << "the check itself must see stdio";
  for (int ours : {file.fd(), raw.get(), listener.get(), client.get(), accepted.get()}) {
    EXPECT_EQ(seen.count(ours), 0u) << "descriptor " << ours << " reached the child";
  }
}

}  // namespace
}  // namespace vyx
