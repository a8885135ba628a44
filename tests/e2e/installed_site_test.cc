// The way the README serves pages, in a folder of its own: cmake --install into a temporary prefix, the
// installed VyxService started exactly as the installed unit runs it (as an unprivileged user of its own,
// with the unit's environment alone and the folders systemd makes for it; free ports), and lighttpd, running
// as an unprivileged user, with the installed site configuration in front of the installed relay, which
// reaches the service over the seqpacket socket that --pipe-group gave the web server's group. curl fetches
// the example site, its database pages included. The README's commands that run the service without systemd
// are run as written, for the same kind of install.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"

#include "tests/e2e/http_server.h"
#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// The lines of the unit's [Service] section that say how the service runs.
struct UnitCommand {
  std::vector<std::string> exec_start;
  std::vector<std::string> environment;         // NAME=value, of every Environment= line
  std::map<std::string, std::string> settings;  // every other Key=value line
};

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The unit's values hold no quotes, so words split at blanks.
UnitCommand read_unit(const std::string& path) {
  UnitCommand unit;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "ExecStart") {
      unit.exec_start = words_of(value);
    } else if (key == "Environment") {
      for (const std::string& assignment : words_of(value)) unit.environment.push_back(assignment);
    } else {
      unit.settings[key] = value;
    }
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

// The user the service runs as, as the unit's User= would have it. As root: a system user of the test's own,
// made when it is missing and removed at the end unless a test run beside this one still uses it (each holds
// a shared lock on a file meanwhile). Otherwise the user we are.
class ServiceUser {
 public:
  ServiceUser() {
    if (::geteuid() != 0) {
      found_ = take(::getpwuid(::getuid()));
      return;
    }
    lock_.reset(::open(kLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) return;
    // Between taking the lock to make the user and going back to a shared one, another run may remove it.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ::flock(lock_.get(), LOCK_SH);
      if ((found_ = take(::getpwnam(kName)))) return;
      ::flock(lock_.get(), LOCK_EX);
      if (::getpwnam(kName) == nullptr)
        run_captured({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                      "/nonexistent", "--shell", "/usr/sbin/nologin", kName});
    }
  }
  ~ServiceUser() {
    if (lock_ && ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 && ::getpwnam(kName) != nullptr)
      run_captured({"/usr/sbin/userdel", kName});
  }
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;

  bool found() const { return found_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  const std::string& shell() const { return shell_; }

 private:
  static constexpr const char* kName = "vyx-e2e-service";
  static constexpr const char* kLockPath = "/tmp/vyx-e2e-service-user.lock";

  bool take(const passwd* pw) {
    if (pw == nullptr) return false;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    name_ = pw->pw_name;
    home_ = pw->pw_dir;
    shell_ = pw->pw_shell;
    return true;
  }

  UniqueFd lock_;
  bool found_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string name_, home_, shell_;
};

// The folders that systemd makes for the unit below `root` (RuntimeDirectory= in /run and so on), with the
// unit's modes, owned with all they hold by the service's user.
void make_unit_folders(const UnitCommand& unit, const std::string& root, const ServiceUser& user) {
  const struct {
    const char* key;
    const char* base;
  } kinds[] = {{"RuntimeDirectory", "/run"}, {"LogsDirectory", "/var/log"}, {"StateDirectory", "/var/lib"}};
  for (const auto& kind : kinds) {
    const auto mode_setting = unit.settings.find(std::string(kind.key) + "Mode");
    const mode_t mode = mode_setting == unit.settings.end()
                            ? 0755
                            : static_cast<mode_t>(std::strtoul(mode_setting->second.c_str(), nullptr, 8));
    const auto names = unit.settings.find(kind.key);
    if (names == unit.settings.end()) continue;
    for (const std::string& name : words_of(names->second)) {
      const std::filesystem::path folder = root + kind.base + "/" + name;
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), mode);
      ::lchown(folder.c_str(), user.uid(), user.gid());
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ::lchown(entry.path().c_str(), user.uid(), user.gid());
    }
  }
}

// STATE_DIRECTORY as systemd sets it for the unit's StateDirectory= below `root`: the folders, ':' between.
std::string state_directory_variable(const UnitCommand& unit, const std::string& root) {
  const auto names = unit.settings.find("StateDirectory");
  std::string folders;
  for (const std::string& name : words_of(names == unit.settings.end() ? "" : names->second))
    folders += (folders.empty() ? "" : ":") + root + "/var/lib/" + name;
  return "STATE_DIRECTORY=" + folders;
}

// The command that runs the unit's ExecStart as systemd would: as the unit's user with its supplementary
// groups (when we are root and may change user), with only the environment systemd gives a service of a
// User= and a StateDirectory= (below `root`) and the unit's Environment= lines (the sanitizers' options pass
// too).
std::vector<std::string> as_the_unit_runs(const UnitCommand& unit, const ServiceUser& user,
                                          const std::string& root, const std::vector<std::string>& exec_start,
                                          const std::string& notify_socket) {
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    std::string groups;
    const auto supplementary = unit.settings.find("SupplementaryGroups");
    for (const std::string& name :
         words_of(supplementary == unit.settings.end() ? "" : supplementary->second))
      groups += (groups.empty() ? "" : ",") + name;
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
               "--regid=" + std::to_string(user.gid()),
               groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};
  }
  command.insert(
      command.end(),
      {"/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME=" + user.home(),
       "USER=" + user.name(), "LOGNAME=" + user.name(), "SHELL=" + user.shell(),
       "NOTIFY_SOCKET=" + notify_socket, state_directory_variable(unit, root)});
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) command.push_back(std::string(name) + "=" + value);
  command.insert(command.end(), unit.environment.begin(), unit.environment.end());
  command.insert(command.end(), exec_start.begin(), exec_start.end());
  return command;
}

// The commands of the README's block that runs the service without systemd: its indented lines, each command
// joined across its continuation lines and split at blanks (they hold no quotes).
std::vector<std::vector<std::string>> readme_commands_without_systemd() {
  std::istringstream lines(read_file(source_file("README.md")));
  std::vector<std::vector<std::string>> commands;
  bool found = false, continued = false;
  for (std::string line; std::getline(lines, line);) {
    found = found || line.starts_with("Without systemd");
    const bool indented = line.starts_with("    ");
    if (!found || (!indented && commands.empty())) continue;
    if (!indented) break;
    const bool continues = line.ends_with('\\');
    if (continues) line.pop_back();
    if (!continued) commands.emplace_back();
    for (std::string& word : words_of(line)) commands.back().push_back(std::move(word));
    continued = continues;
  }
  return commands;
}

// A word of the README's commands for an install below `prefix` whose service runs as `user`: the system's
// folders become the prefix's, and the user vyx (alone, or as a field after '=' or between ':' and ',')
// becomes `user`.
std::string for_this_install(const std::string& word, const std::string& prefix, const std::string& user) {
  static const std::pair<std::string_view, std::string_view> kFolders[] = {{"/usr/local/sbin", "/sbin"},
                                                                           {"/etc/vyx", "/etc/vyx"},
                                                                           {"/run/vyx", "/run/vyx"},
                                                                           {"/var/log/vyx", "/var/log/vyx"},
                                                                           {"/var/lib/vyx", "/var/lib/vyx"}};
  if (const std::size_t slash = word.find('/'); slash != std::string::npos) {
    for (const auto& [system, here] : kFolders)
      if (std::string_view(word).substr(slash).starts_with(system))
        return word.substr(0, slash) + prefix + std::string(here) + word.substr(slash + system.size());
    return word;
  }
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size() && std::string_view("=:,").find(word[i]) == std::string_view::npos) continue;
    const std::string field = word.substr(start, i - start);
    out += field == "vyx" ? user : field;
    if (i < word.size()) out += word[i];
    start = i + 1;
  }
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
  const ServiceUser user;  // outlives the service and lighttpd, declared below
  ASSERT_TRUE(user.found()) << "no user to run the service as";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the service's and the web server's users walk through it
  const std::string prefix = dir.file("usr");
  const ProgramOutput install =
      run_captured({VYX_CMAKE_COMMAND, "--install", build_folder(), "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/vyxlint"));

  // The service as the unit starts it, on free ports; the socket's group is the web server's.
  const UnitCommand unit = read_unit(prefix + "/etc/systemd/system/vyxservice.service");
  // A stop signals the service alone, which lets its pages finish and ends their programs itself.
  EXPECT_EQ(unit.settings.count("KillMode") == 1 ? unit.settings.at("KillMode") : "", "mixed");
  std::vector<std::string> exec_start = unit.exec_start;
  ASSERT_FALSE(exec_start.empty());
  EXPECT_EQ(exec_start[0], prefix + "/sbin/VyxService");
  EXPECT_EQ(option_value(exec_start, "--program-dir"), prefix + "/etc/vyx");
  const std::string pipe = option_value(exec_start, "--pipe");
  EXPECT_EQ(pipe, prefix + "/run/vyx/vyx_pipe");
  ASSERT_EQ(option_value(exec_start, "--pipe-group"), "www-data");
  for (std::string& word : exec_start)
    if (word == "www-data") word = web_group;
  exec_start.insert(exec_start.end(), {"--port", "0", "--preset-port", "0"});
  // What systemd makes for the unit, and the configuration the install gives the service's user. The log
  // of an earlier start is there already: the lines that explained a fault outlive the restart that mends it.
  std::filesystem::create_directories(prefix + "/var/log/vyx");
  dir.write("usr/var/log/vyx/vyx.log", "a line of the earlier start\n");
  make_unit_folders(unit, prefix, user);
  ASSERT_EQ(::chown((prefix + "/etc/vyx/doruze.ini").c_str(), user.uid(), user.gid()), 0);
  ServiceProcess service;
  ::chmod(service.dir().path().c_str(), 0755);  // the service reports to a socket in there
  ::chmod(service.dir().file("notify").c_str(), 0666);
  ASSERT_TRUE(service.start_command(
      as_the_unit_runs(unit, user, prefix, exec_start, service.dir().file("notify")), {}, true))
      << service.errors();
  EXPECT_EQ(service.errors(), "ready: " + prefix + "/etc/vyx, pipe " + pipe +
                                  ", tcp 127.0.0.1:" + std::to_string(service.port()) +
                                  ", presets 127.0.0.1:" + std::to_string(service.preset_port()) +
                                  "\ndata sources: 1 of 1 connected\n");
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_EQ(group_name(st.st_gid), web_group);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const std::string log = read_file(prefix + "/var/log/vyx/vyx.log");
  EXPECT_TRUE(log.starts_with("a line of the earlier start\n")) << log;
  EXPECT_NE(log.find("Finish reading doruze.ini"), std::string::npos) << log;

  // lighttpd gives the relay's stderr to its own, or to the breakage log: there it can be read.
  const std::string relay_errors = dir.file("relay-errors.log");
  dir.write("relay-errors.log", "");
  if (const passwd* pw = web_user.empty() ? nullptr : ::getpwnam(web_user.c_str())) {
    ASSERT_EQ(::chown(relay_errors.c_str(), pw->pw_uid, pw->pw_gid), 0);  // opened once lighttpd is that user
  }
  HttpServer http("server.modules = (\"mod_alias\")\nserver.breakagelog = \"" + relay_errors +
                      "\"\ninclude \"" + prefix + "/etc/lighttpd/conf-available/50-vyx.conf\"\n",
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
      // The example's database, through the installed data source.
      {"staff", {http.url("/vyx?template=site/staff")}, "<P>4 people; the first is Ann Archer.</P>"},
      {"orders", {http.url("/vyx?template=site/orders")}, "<TR><TD>Phone</TD><TD>120.0</TD></TR>"},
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
      // A name the client sent is shown on the page as text, as it was sent.
      {"missing template", {http.url("/vyx?template=site/%3Cb%3Ex")}, "for the name site/&lt;b&gt;x."},
  };
  for (const auto& r : requests) {
    const HttpResponse response = curl(r.curl_args);
    EXPECT_EQ(response.status, 200) << r.name << "\n" << http.error_log();
    EXPECT_NE(response.body.find(r.wanted), std::string::npos) << r.name << "\n" << response.body;
  }
  EXPECT_EQ(contents_of(prefix + "/var/lib/vyx/temp"),
            std::vector<std::string>{std::string("JFIF\0\x01\x02 photo", 13)});
  EXPECT_EQ(read_file(relay_errors), "");
  EXPECT_EQ(service.stop(), 0);
  EXPECT_NE(service.errors().find("\nstopping\n"), std::string::npos) << service.errors();
}

// The README's way to run the installed service without systemd, its commands run as they are written (for a
// prefix and a service user of the test's own, on free ports), after an earlier run as root left the log
// folder and its file to root. The service writes its log, and a SIGTERM sent to the pid of the command that
// started it lets a page in flight finish before the service ends of itself.
TEST(InstalledSiteTest, TheReadmeCommandsWithoutSystemdGiveTheServiceItsLogAndAStopThatLetsPagesFinish) {
  if (::geteuid() != 0) GTEST_SKIP() << "the README's commands change the user as root";
  if (::getgrnam("www-data") == nullptr) GTEST_SKIP() << "no group www-data for the service's socket";
  const ServiceUser user;
  ASSERT_TRUE(user.found()) << "no user to run the service as";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string prefix = dir.file("usr");
  const ProgramOutput install =
      run_captured({VYX_CMAKE_COMMAND, "--install", build_folder(), "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string log = prefix + "/var/log/vyx/vyx.log";
  std::filesystem::create_directories(prefix + "/var/log/vyx");
  dir.write("usr/var/log/vyx/vyx.log", "an earlier run as root\n");
  ::chmod(log.c_str(), 0640);
  // A page that says when it is under way and then takes three seconds.
  const std::string begun = prefix + "/var/lib/vyx/temp/begun";
  dir.write("usr/share/vyx/site/slow.vtp", "<vyxprint>begun;</vyxprint><vyxrun exe=\"touch\" inpara=\"" +
                                               begun +
                                               "\" outvar=\"t\"><vyxrun exe=\"sleep\" inpara=\"3\" "
                                               "outvar=\"s\"><vyxprint>;done</vyxprint>");
  const std::string doruze = prefix + "/etc/vyx/doruze.ini";
  dir.write("usr/etc/vyx/doruze.ini", read_file(doruze) + "\n[VyxRun]\nVyxRunEnabled=1\n");
  ASSERT_EQ(::chown(doruze.c_str(), user.uid(), user.gid()), 0);  // as a system install gives it

  std::vector<std::vector<std::string>> commands = readme_commands_without_systemd();
  ASSERT_GE(commands.size(), 2u);
  for (auto& command : commands)
    for (std::string& word : command) word = for_this_install(word, prefix, user.name());
  for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
    const ProgramOutput made = run_captured(commands[i]);
    ASSERT_EQ(made.status, 0) << commands[i][0] << ": " << made.err;
  }
  std::vector<std::string> start = commands.back();
  start.insert(start.end(), {"--port", "0", "--preset-port", "0"});
  ServiceProcess service;
  ::chmod(service.dir().path().c_str(), 0755);  // the service reports to a socket in there
  ::chmod(service.dir().file("notify").c_str(), 0666);
  ASSERT_TRUE(service.start_command(start, {}, true)) << service.errors();
  EXPECT_TRUE(service.errors().starts_with("ready: ")) << service.errors();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  EXPECT_NE(read_file(log).find("Finish reading doruze.ini"), std::string::npos) << read_file(log);

  RelayClient client = RelayClient::connect_pipe(prefix + "/run/vyx/vyx_pipe");
  ASSERT_TRUE(client.send_request(RelayRequest().remote_addr("127.0.0.1").url_var("template", "site/slow")));
  for (int waited = 0; waited < 3000 && !std::filesystem::exists(begun); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(begun));
  EXPECT_EQ(service.stop(), 0) << service.errors();
  const RelayReply reply = client.read_reply();
  EXPECT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("begun;;done"), std::string::npos) << reply.text;
  EXPECT_TRUE(service.errors().ends_with("\nstopping\n")) << service.errors();
}

}  // namespace
}  // namespace vyx::test
