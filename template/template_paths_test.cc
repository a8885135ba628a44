/*
 * Checks the mapping of client template names to physical paths, and the directory taken from a
 * template's path. The mapping tests pass a hand-built ServerConfig straight to map_template_name,
 * so they need no configuration file and no request.
 */
#include "template/template_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/request_context.h"

namespace vyx {
namespace {

// The two lists pair up by index and may differ in length; the extension is given without its
// point, which the mapping adds.
ServerConfig paths(std::vector<std::string> logical, std::vector<std::string> physical) {
  ServerConfig cfg;
  cfg.tmp_extension = "vtp";
  cfg.tmp_logical_paths = std::move(logical);
  cfg.tmp_physical_paths = std::move(physical);
  return cfg;
}

TEST(TemplateNames, MapThroughTheLogicalPaths) {
  // The empty logical path matches every name, so a name outside \shop falls to c:\pages instead
  // of being refused.
  const ServerConfig cfg = paths({"", "\\shop"}, {"c:\\pages", "d:\\shop"});
  struct Case {
    const char* name;
    const char* resolved;  // nullptr: refused
  } cases[] = {
      {"shop/cart", "d:\\shop\\cart.vtp"},
      {"SHOP\\cart", "d:\\shop\\cart.vtp"},
      {"other/page", "c:\\pages\\other\\page.vtp"},
      {"shopping/list", "c:\\pages\\shopping\\list.vtp"},  // \shop matches only at a separator
      {"page.htm", "c:\\pages\\page.htm"},
      {"dir.d/file", "c:\\pages\\dir.d\\file"},  // a point in the directory counts, as before
      {"shop//./cart", "d:\\shop\\cart.vtp"},
      {"shop/../etc/passwd", nullptr},
      {"..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = map_template_name(cfg, c.name, true);
    if (c.resolved == nullptr) {
      // The streamed *got is evaluated only when the check fails, that is, when a path is there to
      // print.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      EXPECT_EQ(got.value_or("(refused)"), c.resolved);
    }
  }
  // The explicit length keeps the NUL in the name; a plain literal would end at "a" and map to
  // c:\pages\a.vtp.
  EXPECT_FALSE(map_template_name(cfg, std::string("a\0b", 3), true).has_value());
}

TEST(TemplateNames, UnmappedNamesAreRefused) {
  EXPECT_FALSE(map_template_name(paths({}, {}), "report", true).has_value());
  EXPECT_FALSE(map_template_name(paths({"\\site"}, {"/srv/site"}), "etc/passwd", true).has_value());
  // A logical path without a physical partner takes part in no match.
  EXPECT_FALSE(map_template_name(paths({"\\a", "\\b"}, {"/srv/a"}), "b/x", true).has_value());
}

TEST(TemplateNames, ExtensionLooksOnlyAtTheNamePart) {
  const ServerConfig cfg = paths({"\\site"}, {"\\srv\\site.example"});
  EXPECT_EQ(map_template_name(cfg, "site/page", true), "\\srv\\site.example\\page.vtp");
  EXPECT_EQ(map_template_name(cfg, "site/page", false), "\\srv\\site.example\\page");
}

TEST(TemplateNames, LongestPrefixWinsAndEqualLengthsKeepTheFirst) {
  // \a\b\c matches all three and takes the longest, leaving \c to append to /two. For \a\c, \a and
  // \A tie, and only a strictly longer prefix replaces the first.
  const ServerConfig cfg = paths({"\\a", "\\a\\b", "\\A"}, {"/one", "/two", "/three"});
  EXPECT_EQ(map_template_name(cfg, "a/b/c", true), "/two\\c.vtp");
  EXPECT_EQ(map_template_name(cfg, "a/c", true), "/one\\c.vtp");
}

TEST(TemplateDir, Cases) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"c:\\pages\\shop\\cart.vtp", "c:\\pages\\shop"},
      {"c:cart.vtp", "c:"},
      {"\\cart.vtp", ""},
      {"cart.vtp", ""},
      {"/srv/x/y.vtp", "\\srv\\x"},
  };
  // One context serves all cases, so an empty result also shows that the previous directory was
  // cleared.
  InterpreterContext ctx;
  for (const Case& c : cases) {
    set_template_dir(ctx, c.path);
    EXPECT_EQ(ctx.template_dir, c.dir) << c.path;
  }
}

}  // namespace
}  // namespace vyx
