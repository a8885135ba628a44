#include "programs/relay_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vyx::relay {
namespace {

TEST(RelayTarget, ALineIsASocketPathOrHostAndPort) {
  const struct {
    const char* text;
    const char* described;  // nullptr: not a target
  } cases[] = {
      {"/run/vyx/vyx_pipe", "pipe /run/vyx/vyx_pipe"},
      {"  /run/vyx/vyx_pipe \t\r", "pipe /run/vyx/vyx_pipe"},
      {"127.0.0.1:6018", "127.0.0.1:6018"},
      {"vyx.example:80", "vyx.example:80"},
      {"[::1]:6018", "[::1]:6018"},
      {"::1:6018", nullptr},  // an IPv6 address needs its brackets
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:60x", nullptr},
      {":6018", nullptr},
      {"[]:6018", nullptr},
      {"a host:6018", nullptr},
      {"vyx_pipe", nullptr},  // a relative path would depend on the web server's folder
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<Target> target = parse_target(c.text);
    if (c.described == nullptr) {
      EXPECT_FALSE(target.has_value()) << c.text;
    } else {
      ASSERT_TRUE(target.has_value()) << c.text;
      EXPECT_EQ(target->describe(), c.described);
    }
  }
}

TEST(RelayRequest, PacketsComeInTheOrderTheServerReads) {
  Request request;
  request.remote_addr("10.0.0.1")
      .url_var("a", "1")
      .form_var("b", "2")
      .cookie("c", "3")
      .upload("f", "x.bin", std::string("\0\1", 2));
  request.upload_piece_size = 1;
  EXPECT_EQ(request.packets(), (std::vector<std::string>{
                                   "__BeginCGI", "15;10.0.0.1", "41;1", "42;2", "43;1", "44;1", "50;a",
                                   "51;1", "52;b", "53;2", "5000;c", "5001;3", "10000;f", "10001;x.bin",
                                   std::string("\x01\0", 2), "\x01\x01", std::string(1, '\0'), "__EndCGI"}));
}

}  // namespace
}  // namespace vyx::relay
