// The real window, under a display (a private Xvfb when none is set).
#include "desktop/fltk_view.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Menu_Item.H>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/x_probe_test.h"
#include "platform/locks.h"
#include "runtime/config.h"
#include "runtime/config_reload.h"
#include "runtime/connection_count.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace vyx {
namespace {

constexpr auto kGuard = std::chrono::seconds(20);  // never waited out when the window is right

class FltkViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VYX_REQUIRE_DISPLAY();
    init_process_locks();
    view_ = std::make_unique<FltkView>([this] {
      ++reloads_;
      return config_reload();
    });
    view_->window().show();
    Fl::flush();
  }
  void TearDown() override { set_connection_count_observer(nullptr); }

  // Runs the loop until the condition holds; false after the guard time.
  bool loop_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Fl::wait(0.01);
    }
    return true;
  }

  std::unique_ptr<FltkView> view_;
  std::atomic<int> reloads_{0};
};

TEST_F(FltkViewTest, TheWindowHasItsTitlePlaceAndFixedSize) {
  Fl_Double_Window& window = view_->window();
  EXPECT_STREQ(window.label(), "Vyx Idle");
  EXPECT_EQ(window.x(), 112);
  EXPECT_EQ(window.y(), 36);
  EXPECT_EQ(window.w(), 415);
  EXPECT_EQ(window.h(), 407);
  // Fixed size: the hints the window manager reads give one size, so it offers neither sizing nor maximizing.
  test::SizeHints hints{};
  ASSERT_TRUE(test::size_hints(window, hints));
  EXPECT_EQ(hints.min_width, 415);
  EXPECT_EQ(hints.max_width, 415);
  EXPECT_EQ(hints.min_height, 407);
  EXPECT_EQ(hints.max_height, 407);
  // The menu bar sits inside the window, at its top.
  EXPECT_EQ(view_->menu_bar().x(), 0);
  EXPECT_EQ(view_->menu_bar().y(), 0);
  EXPECT_EQ(view_->menu_bar().w(), 415);
}

TEST_F(FltkViewTest, TheMenuHasItsLabelsInOrderWithTheirSeparators) {
  std::vector<std::string> shown;
  const Fl_Menu_Item* item = view_->menu_bar().menu();
  for (int depth = 0; item != nullptr;) {
    if (item->label() == nullptr) {
      if (depth == 0) break;
      shown.push_back("end");
      --depth;
    } else {
      shown.push_back(item->label());
      if (item->submenu()) ++depth;
      if (item->flags & FL_MENU_DIVIDER) shown.push_back("----");
    }
    ++item;
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"File", "&Open Vyx.INI", "&Refresh Vyx.INI", "----", "&Exit", "end",
                                      "Help", "&Help Topics", "----", "&About Morlat Vyx", "end"}));
}

TEST_F(FltkViewTest, TheCloseBoxEndsTheProgramAndEscapeDoesNot) {
  Fl::e_keysym = FL_Escape;
  Fl::handle(FL_SHORTCUT, &view_->window());
  EXPECT_FALSE(view_->quit_requested());
  EXPECT_TRUE(view_->window().shown());
  Fl::handle(FL_CLOSE, &view_->window());
  EXPECT_TRUE(view_->quit_requested());
  EXPECT_EQ(view_->show_and_run(), 0);  // returns at once
}

TEST_F(FltkViewTest, EightThreadsChangingTheCountLeaveZeroAlsoDuringReloads) {
  test::TempDir dir;
  dir.write("doruze.ini", "[Log]\nLogLevel=1\nLogFilePath=" + dir.path() + "\n");
  ::chmod(dir.file("doruze.ini").c_str(), 0600);
  config_set_program_dir(dir.path());
  config_load(true);
  set_connection_count_observer(view_->count_observer());
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&finished] {
      for (int i = 0; i < 200; ++i) {
        connection_count_up();
        connection_count_down();
      }
      finished.fetch_add(1);
    });
  // The menu's reload on this thread while the workers run; the loop takes the counts between reloads.
  const bool all_finished = loop_until([&] {
    view_->front_end().command(kCommandRefreshIni);
    return finished.load() == 8;
  });
  for (std::thread& w : workers) w.join();
  ASSERT_TRUE(all_finished);
  EXPECT_GE(reloads_.load(), 1);
  EXPECT_TRUE(loop_until([&] {
    return std::string(view_->window().label()) == "Vyx Current No. of Users: 0";
  })) << view_->window().label();
}

// Window managers find the program by its class name and show its icon, for the main window as for its boxes.
TEST_F(FltkViewTest, TheWindowCarriesTheProgramsClassNameAndIcon) {
  EXPECT_EQ(test::window_class(view_->window()), "VyxServer/VyxServer");
  const std::vector<unsigned long> icon = test::window_icon_property(view_->window());
  ASSERT_EQ(icon.size(), 2u + kIconSize * kIconSize);
  EXPECT_EQ(icon[0], static_cast<unsigned long>(kIconSize));
  EXPECT_EQ(icon[1], static_cast<unsigned long>(kIconSize));
  const auto& rgb = window_icon();
  int different = 0;
  for (int i = 0; i < kIconSize * kIconSize; ++i) {
    const unsigned long argb = 0xFF000000ul | (static_cast<unsigned long>(rgb[i * 3]) << 16) |
                               (static_cast<unsigned long>(rgb[i * 3 + 1]) << 8) | rgb[i * 3 + 2];
    different += icon[2 + i] == argb ? 0 : 1;
  }
  EXPECT_EQ(different, 0);
}

// The colour of a pixel of an RGB image.
struct Pixel {
  int r, g, b;
};

bool near(Pixel p, Rgb c) {
  return std::abs(p.r - c.r) <= 6 && std::abs(p.g - c.g) <= 6 && std::abs(p.b - c.b) <= 6;
}

TEST_F(FltkViewTest, TheSplashShowsItsThreeColoursWhereTheyBelong) {
  constexpr int kW = kWindowWidth, kH = kWindowHeight - kMenuBarHeight;
  const std::vector<unsigned char> image = test::draw_splash_offscreen(view_->window(), kW, kH);
  ASSERT_EQ(image.size(), static_cast<std::size_t>(kW) * kH * 3);
  auto pixel = [&](int x, int y) {
    const unsigned char* p = image.data() + (y * kW + x) * 3;
    return Pixel{p[0], p[1], p[2]};
  };
  // How many pixels of the colour lie in the box (left, top, right, bottom).
  auto count = [&](Rgb colour, int left, int top, int right, int bottom) {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) n += near(pixel(x, y), colour) ? 1 : 0;
    return n;
  };
  const struct {
    const char* name;
    Rgb colour;
    int box[4];
  } areas[] = {
      {"maker, name and version", kSplashTitleColour, {10, 10, 260, 105}},
      {"the two lines asking to keep the program running", kSplashNoteColour, {40, 145, 400, 195}},
      {"the legal notice", kSplashNoticeColour, {70, 215, 380, 315}},
  };
  for (const auto& area : areas) {
    EXPECT_GT(count(area.colour, area.box[0], area.box[1], area.box[2], area.box[3]), 50) << area.name;
    EXPECT_EQ(count(area.colour, 0, 0, kW, kH),
              count(area.colour, area.box[0], area.box[1], area.box[2], area.box[3]))
        << area.name << " outside its place";
  }
  // The rest is white, the corners too.
  for (const auto& [x, y] :
       {std::pair{0, 0}, std::pair{kW - 1, 0}, std::pair{0, kH - 1}, std::pair{kW - 1, kH - 1}})
    EXPECT_TRUE(near(pixel(x, y), Rgb{255, 255, 255})) << x << "," << y;
}

}  // namespace
}  // namespace vyx
