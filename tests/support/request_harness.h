// RequestHarness: a private program directory (doruze.ini, vyx_msg.ini, a site folder, the log) and the
// worker's request path (reception, request main, reply) on one end of a real connection, the relay client
// on the other.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {

class RequestHarness {
 public:
  // extra_ini is appended to a doruze.ini that maps the logical template path \site onto the site folder and
  // logs at level 1 into the program directory.
  explicit RequestHarness(std::string_view extra_ini = "", bool use_tcp = false);

  // Writes a file below the site folder.
  void site_file(std::string_view name, std::string_view content) const {
    dir_.write("site/" + std::string(name), content);
  }
  // Replaces vyx_msg.ini and loads the configuration again, which reads it.
  void messages(std::string_view ini) const;
  // Rewrites doruze.ini with the base settings plus extra and loads it.
  void configure(std::string_view extra_ini) const;

  // Runs one request through the worker's path and returns the reply as the relay reads it.
  RelayReply serve(const RelayRequest& request) const;
  // The same for a request naming one template through the "template" URL variable.
  RelayReply get(std::string_view template_name) const;

  const TempDir& dir() const { return dir_; }
  std::string log() const { return dir_.read("vyx.log"); }

 private:
  TempDir dir_;
  bool use_tcp_;
};

}  // namespace vyx::test
