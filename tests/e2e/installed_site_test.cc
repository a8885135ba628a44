// The way the README serves pages, in a folder of its own: cmake --install into a temporary prefix,
// VyxService started as the installed unit says (with free ports), and lighttpd, running as an unprivileged
// user, with the installed site configuration in front of the installed relay, which reaches the service over
// the seqpacket socket that --pipe-group gave the web server's group. curl fetches the example site.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// The lines of the unit's [Service] section that say how the service runs.
struct UnitCommand {
  std::vector<std::string> exec_start;
  std::vector<std::string> environment;  // NAME=value
};

UnitCommand read_unit(const std::string& path) {
  UnitCommand unit;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Environment=", 0) == 0) unit.environment.push_back(line.substr(12));
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream words(line.substr(10));
    for (std::string word; words >> word;) unit.exec_start.push_back(word);
  }
  return unit;
}

// The value that follows an option of a command line; empty when it is not there.
std::string option_value(const std::vector<std::string>& command, const std::string& option) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == option) return command[i + 1];
  return "";
}

std::string group_name(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

// Every file of a folder, read whole.
std::vector<std::string> contents_of(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    out.push_back(read_file(entry.path()));
  return out;
}

TEST(InstalledSiteTest, TheInstalledProgramsServeTheExampleThroughLighttpdOverThePipe) {
  // lighttpd runs unprivileged: as root the test lets it become Debian's web server user, as anyone else it
  // runs as that user, and the socket gets that user's group.
  std::string web_user, web_group = group_name(::getegid());
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("www-data");
    if (pw == nullptr) GTEST_SKIP() << "no user www-data to run lighttpd as";
    web_user = "www-data";
    web_group = group_name(pw->pw_gid);
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the web server's user walks through it to the relay and the socket
  const std::string prefix = dir.file("usr");
  const ProgramOutput install =
      run_captured({VYX_CMAKE_COMMAND, "--install", std::getenv("VYX_BUILD_DIR"), "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/vyxlint"));

  // The service as the unit starts it, on free ports; the socket's group is the web server's.
  UnitCommand unit = read_unit(prefix + "/etc/systemd/system/vyxservice.service");
  ASSERT_FALSE(unit.exec_start.empty());
  EXPECT_EQ(unit.exec_start[0], prefix + "/sbin/VyxService");
  EXPECT_EQ(option_value(unit.exec_start, "--program-dir"), prefix + "/etc/vyx");
  const std::string pipe = option_value(unit.exec_start, "--pipe");
  EXPECT_EQ(pipe, prefix + "/run/vyx/vyx_pipe");
  ASSERT_EQ(option_value(unit.exec_start, "--pipe-group"), "www-data");
  for (std::string& word : unit.exec_start)
    if (word == "www-data") word = web_group;
  unit.exec_start.insert(unit.exec_start.end(), {"--port", "0", "--preset-port", "0"});
  // What systemd makes for the unit (RuntimeDirectory, StateDirectory); the log folder the service makes.
  std::filesystem::create_directories(prefix + "/run/vyx");
  std::filesystem::create_directories(prefix + "/var/lib/vyx/temp");
  ServiceProcess service;
  ASSERT_TRUE(service.start_command(unit.exec_start, unit.environment)) << service.errors();
  EXPECT_EQ(service.errors(), "ready: " + prefix + "/etc/vyx, pipe " + pipe +
                                  ", tcp 127.0.0.1:" + std::to_string(service.port()) +
                                  ", presets 127.0.0.1:" + std::to_string(service.preset_port()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_EQ(group_name(st.st_gid), web_group);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(std::filesystem::exists(prefix + "/var/log/vyx/vyx.log"));

  HttpServer http("server.modules = (\"mod_alias\")\ninclude \"" + prefix +
                      "/etc/lighttpd/conf-available/50-vyx.conf\"\n",
                  web_user);
  ASSERT_TRUE(http.start());
  const std::string person = http.url("/vyx?template=site/person");
  std::string site = prefix + "/share/vyx/site";  // as the server writes paths: with '\\'
  for (char& c : site) c = c == '/' ? '\\' : c;
  TempDir files;
  files.write("photo.jpg", std::string("JFIF\0\x01\x02 photo", 13));
  const struct {
    const char* name;
    std::vector<std::string> curl_args;
    std::string wanted;
  } requests[] = {
      {"GET", {http.url("/vyx?template=site/index")}, "<H1>Vyx example site</H1>"},
      {"GET with a variable",
       {person + "&name=Ann+Archer"},
       "<P>Ann Archer works in Sales and has 2 orders.</P>"},
      {"POST form",
       {"--data", "template=site/person&name=Cy+Cole", http.url("/vyx")},
       "<P>Cy Cole works in Support and has 1 orders.</P>"},
      {"cookie", {"--cookie", "name=Bob Baker", person}, "<P>Bob Baker works in Sales and has 1 orders.</P>"},
      {"upload",
       {"-F", "template=site/person", "-F", "name=Di Dunn", "-F", "photo=@" + files.file("photo.jpg"),
        http.url("/vyx")},
       "<P>Di Dunn works in Support and has 0 orders.</P>"},
      // The example's error page names the variable and the template that reads it.
      {"undefined variable",
       {person},
       "Error Code = 10810: A variable is not defined: name.<h3>Explanation:</h3><p>\nThe template " + site +
           "\\person.vtp reads name,"},
      // A name the client sent is shown on the page as text.
      {"missing template", {http.url("/vyx?template=site/%3Cb%3Ex")}, "name " + site + "\\&lt;b&gt;x.vtp."},
  };
  for (const auto& r : requests) {
    const HttpResponse response = curl(r.curl_args);
    EXPECT_EQ(response.status, 200) << r.name << "\n" << http.error_log();
    EXPECT_NE(response.body.find(r.wanted), std::string::npos) << r.name << "\n" << response.body;
  }
  EXPECT_EQ(contents_of(prefix + "/var/lib/vyx/temp"),
            std::vector<std::string>{std::string("JFIF\0\x01\x02 photo", 13)});
  EXPECT_EQ(http.error_log().find("VyxCgiRelay"), std::string::npos) << http.error_log();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_NE(service.errors().find("\nstopping\n"), std::string::npos) << service.errors();
}

}  // namespace
}  // namespace vyx::test
