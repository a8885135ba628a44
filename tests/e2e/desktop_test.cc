// VyxServer as a process on a display, driven by xdotool: its window, the connection count in the title, the
// configuration viewer, and the exit with its question. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace vyx::test {
namespace {

constexpr auto kGuard = std::chrono::seconds(15);  // never waited out when the program is right
constexpr int kToolMs = 5000;

std::string desktop_binary() {
  return build_program("VyxServer");
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_tool(args, kToolMs).out;
}

// The first window shown (mapped) whose name matches the pattern; empty when there is none. A window that
// has its name but is not mapped yet takes no click or key.
std::string find_window(const std::string& pattern) {
  const std::string out = xdotool({"search", "--onlyvisible", "--name", pattern});
  return out.substr(0, out.find('\n'));
}

std::string window_name(const std::string& window) {
  const std::string out = xdotool({"getwindowname", window});
  return out.substr(0, out.find('\n'));
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// The places and sizes of windows as getwindowgeometry --shell prints them, a WINDOW line opening each.
std::vector<Box> boxes_of(const std::string& out) {
  std::vector<Box> boxes;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (name == "WINDOW" || boxes.empty()) boxes.emplace_back();
    if (name == "X") boxes.back().x = value;
    if (name == "Y") boxes.back().y = value;
    if (name == "WIDTH") boxes.back().width = value;
    if (name == "HEIGHT") boxes.back().height = value;
  }
  return boxes;
}

// The place and size of a window on the screen.
Box window_box(const std::string& window) {
  const std::vector<Box> boxes = boxes_of(xdotool({"getwindowgeometry", "--shell", window}));
  return boxes.empty() ? Box{} : boxes.front();
}

// The left edge of the menu shown, once both its windows are mapped (the title over the bar and the box of
// its entries, the only windows without a name besides the screen's own); -1 while none is whole.
int open_menu_edge() {
  const std::vector<Box> shown = boxes_of(xdotool(
      {"search", "--onlyvisible", "--maxdepth", "1", "--name", "^$", "getwindowgeometry", "--shell", "%@"}));
  int edge = -1, windows = 0;
  for (const Box& box : shown) {
    if (box.x == 0 && box.y == 0) continue;  // the screen
    edge = windows++ == 0 ? box.x : std::min(edge, box.x);
  }
  return windows >= 2 ? edge : -1;
}

// VyxServer started in a folder of its own, with its own pipe and any free ports.
class DesktopProcess {
 public:
  ~DesktopProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool start() {
    dir_.write("doruze.ini",
               "[Log]\nLogLevel=1\nLogFilePath=" + dir_.file("log") + "\n[Site]\nAdminPassword=not shown\n");
    ::chmod(dir_.file("doruze.ini").c_str(), 0600);
    std::filesystem::create_directories(dir_.file("log"));
    std::filesystem::copy_file(source_file("example/vyx_msg.ini"), dir_.file("vyx_msg.ini"));
    std::vector<std::string> args = {desktop_binary(), "--pipe", pipe_path(), "--port", "0",
                                     "--preset-port",  "0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }

  // The exit status once it ended, or -1 after the guard time.
  int wait_exit() {
    return wait_until([this] { return !running(); }) ? exit_status_ : -1;
  }

  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  std::string pipe_path() const { return dir_.file("vyx_pipe"); }
  std::string errors() const { return dir_.read("stderr.txt"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYX_REQUIRE_DISPLAY();
    if (!have_tool("xdotool")) {
      if (std::getenv("CI") != nullptr) FAIL() << "no xdotool under CI";
      GTEST_SKIP() << "no xdotool";
    }
    ASSERT_TRUE(program_.start());
    ASSERT_TRUE(
        wait_until([this] { return !(window_ = find_window("^Vyx Idle$")).empty() || !program_.running(); }));
    ASSERT_FALSE(window_.empty()) << program_.errors();
  }

  // Opens the File popup of a window's menu and picks its entry by the count of Down keys.
  void pick_file_entry(int downs, const std::string& window = "") {
    pick_entry(std::vector<std::string>(downs, "Down"), window);
  }

  // Opens the File popup of a window's menu, presses the keys (Right goes on to the Help popup) and Return.
  // The menu takes the keyboard before it shows; it moves to the next popup only between the batches of
  // events it reads, and keys read in one batch with a Right act on the popup before it. So keys go once the
  // menu is shown, and after each Right once the next popup is.
  void pick_entry(const std::vector<std::string>& keys, const std::string& window = "") {
    xdotool({"mousemove", "--window", window.empty() ? window_ : window, "15", "12", "click", "1"});
    int edge = -1;
    ASSERT_TRUE(wait_until([&] { return (edge = open_menu_edge()) >= 0; })) << "the menu did not open";
    for (const std::string& key : keys) {
      xdotool({"key", key});
      if (key != "Right") continue;
      const int before = edge;
      ASSERT_TRUE(wait_until([&] { return (edge = open_menu_edge()) >= 0 && edge != before; }))
          << "the next popup did not open";
    }
    xdotool({"key", "Return"});
  }

  // Waits for a window to show; its id.
  std::string wait_window(const std::string& pattern) {
    std::string found;
    EXPECT_TRUE(wait_until([&] { return !(found = find_window(pattern)).empty(); })) << pattern;
    return found;
  }

  // Waits for a window, focuses it and presses a key in it; the window must close.
  void press_in(const std::string& pattern, const std::string& key) {
    const std::string found = wait_window(pattern);
    ASSERT_FALSE(found.empty());
    xdotool({"windowfocus", "--sync", found});
    xdotool({"key", key});
    ASSERT_TRUE(wait_until([&] { return find_window(pattern).empty(); })) << pattern << " stays open";
  }

  DesktopProcess program_;
  std::string window_;
};

TEST_F(DesktopTest, TheWindowCountsClientsShowsTheConfigurationAndAsksBeforeExit) {
  EXPECT_EQ(window_name(window_), "Vyx Idle");

  // One client connection held open, then closed.
  {
    RelayClient client = RelayClient::connect_pipe(program_.pipe_path());
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(wait_until([&] { return window_name(window_) == "Vyx Current No. of Users: 1"; }))
        << window_name(window_);
  }
  EXPECT_TRUE(wait_until([&] { return window_name(window_) == "Vyx Current No. of Users: 0"; }))
      << window_name(window_);

  // Escape on the main window does nothing.
  xdotool({"windowfocus", "--sync", window_});
  xdotool({"key", "Escape"});

  // The viewer from the menu, closed with Escape, then with Exit in its own menu.
  pick_file_entry(1);
  press_in("^Vyx\\.INI$", "Escape");
  pick_file_entry(1);
  const std::string viewer = wait_window("^Vyx\\.INI$");
  ASSERT_FALSE(viewer.empty());
  pick_file_entry(1, viewer);
  EXPECT_TRUE(wait_until([&] { return find_window("^Vyx\\.INI$").empty(); })) << "the viewer stays open";

  // Exit: No keeps the program running, Yes ends it.
  pick_file_entry(3);
  press_in("^Morlat Vyx Server 2\\.0$", "Escape");
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(find_window("^Vyx Current No\\. of Users: 0$"), window_);

  pick_file_entry(3);
  press_in("^Morlat Vyx Server 2\\.0$", "Return");
  EXPECT_EQ(program_.wait_exit(), 0) << program_.errors();
}

// Each box the program shows lies inside the screen (the private display's is 800 by 600), its buttons too.
TEST_F(DesktopTest, EveryBoxLiesInsideTheScreen) {
  const std::string size = xdotool({"getdisplaygeometry"});
  const int screen_width = std::atoi(size.c_str());
  const int screen_height = std::atoi(size.c_str() + std::min(size.find(' ') + 1, size.size()));
  ASSERT_GT(screen_width, 0) << size;
  ASSERT_GT(screen_height, 0) << size;
  const struct {
    const char* name;
    std::vector<std::string> keys;  // to the menu entry
    const char* title;
    const char* close;
  } boxes[] = {
      {"help", {"Right", "Down"}, "^Morlat Vyx Server 2\\.0$", "Return"},
      {"about", {"Right", "Down", "Down"}, "^Morlat Vyx Server 2\\.0$", "Return"},
      {"exit question", {"Down", "Down", "Down"}, "^Morlat Vyx Server 2\\.0$", "Escape"},
      {"configuration viewer", {"Down"}, "^Vyx\\.INI$", "Escape"},
  };
  for (const auto& box : boxes) {
    SCOPED_TRACE(box.name);
    pick_entry(box.keys);
    const std::string found = wait_window(box.title);
    ASSERT_FALSE(found.empty());
    const Box shown = window_box(found);
    EXPECT_GT(shown.width, 0);
    EXPECT_GE(shown.x, 0);
    EXPECT_GE(shown.y, 0);
    EXPECT_LE(shown.x + shown.width, screen_width) << shown.x << "+" << shown.width;
    EXPECT_LE(shown.y + shown.height, screen_height) << shown.y << "+" << shown.height;
    press_in(box.title, box.close);
  }
  EXPECT_TRUE(program_.running());
}

// Closing the terminal it runs in (SIGHUP), or SIGTERM, stops it as the service stops: it ends with 0 and
// takes its socket file with it.
TEST(DesktopStopTest, AHangUpOrSigtermStopsItAndRemovesItsPipe) {
  VYX_REQUIRE_DISPLAY();
  for (const int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    DesktopProcess program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(wait_until(
        [&] { return RelayClient::connect_pipe(program.pipe_path()).valid() || !program.running(); }));
    ASSERT_TRUE(program.running()) << program.errors();
    ASSERT_TRUE(program.signal(sig));
    EXPECT_EQ(program.wait_exit(), 0) << program.errors();
    EXPECT_FALSE(std::filesystem::exists(program.pipe_path()));
  }
}

}  // namespace
}  // namespace vyx::test
