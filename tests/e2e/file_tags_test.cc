// The real VyxService with the file and profile tags: a page reads, writes and copies files and keeps a
// value in an INI file, all through the File IO paths of its doruze.ini.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/service_process.h"
#include "tests/support/relay_client.h"
#include "tests/support/tmpfs_mount.h"

namespace vyx::test {
namespace {

constexpr const char* kPage =
    "<vyxfileopen name=\"\\data\\lines.txt\" as=\"in\" ret=\"st\">"
    "<vyxfilegetline file=\"in\" result=\"a\"><vyxfilegetline file=\"in\" result=\"b\">"
    "<vyxprint>[#a#|#b#|#st#]</vyxprint>"
    "<vyxfileopen name=\"\\data\\out.txt\" mode=\"write\" as=\"out\">"
    "<vyxfileputline file=\"out\" value=\"got #a#\"><vyxfileclose file=\"out\">"
    "<vyxFileCopy from=\"\\data\\out.txt\" to=\"\\data\\copy.txt\" ret=\"c\">"
    "<vyxputprofile file=\"\\data\\p.ini\" section=\"S\" key=\"k\" value=\"#url.v#\">"
    "<vyxgetprofile file=\"\\data\\p.ini\" section=\"S\" key=\"k\" result=\"pv\">"
    "<vyxprint>(#c#,#pv#)</vyxprint>"
    "<vyxFileRename from=\"\\readonly\\keep.txt\" to=\"\\data\\keep.txt\" ret=\"r\">not reached";

TEST(ServiceFileTags, APageWorksOnFilesAndProfiles) {
  TempDir site;
  for (const char* sub : {"site", "data", "readonly"}) std::filesystem::create_directories(site.file(sub));
  site.write("site/page.vtp", kPage);
  site.write("data/lines.txt", "one\r\ntwo");
  site.write("readonly/keep.txt", "kept");
  ServiceSetup setup;
  setup.extra_ini = site_template_ini(site.file("site")) +
                    "[File IO]\nFileIOLogicalPath1=\\data\nFileIOPhysicalPath1=" + site.file("data") +
                    "\nFileRead1=1\nFileWrite1=1\nFileIOLogicalPath2=\\readonly\nFileIOPhysicalPath2=" +
                    site.file("readonly") + "\nFileRead2=1\nFileWrite2=0\n";
  ServiceProcess service;
  ASSERT_TRUE(service.start(setup)) << service.errors() << service.log();

  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", "site/page").url_var("v", "hello");
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  ASSERT_TRUE(client.send_request(request));
  const RelayReply reply = client.read_reply();
  ASSERT_TRUE(reply.ended) << reply.error;
  EXPECT_NE(reply.text.find("[one|two|EOF]"), std::string::npos) << reply.text;
  EXPECT_NE(reply.text.find("(1,hello)"), std::string::npos) << reply.text;
  // Moving a file out of a read-only entry stops the page.
  EXPECT_EQ(reply.text.find("not reached"), std::string::npos) << reply.text;
  EXPECT_EQ(service.stop(), 0);

  EXPECT_EQ(site.read("data/out.txt"), "got one\r\n");
  EXPECT_EQ(site.read("data/copy.txt"), "got one\r\n");
  EXPECT_EQ(site.read("data/p.ini"), "[S]\nk=hello\n");
  EXPECT_EQ(site.read("readonly/keep.txt"), "kept");
  EXPECT_NE(service.log().find("Error: You should have Read and Write permission on file: "),
            std::string::npos);
}

// The reply to site/<page> with the url variables given.
std::string ask(const ServiceProcess& service, const std::string& page,
                const std::vector<std::pair<std::string, std::string>>& vars = {}) {
  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", "site/" + page);
  for (const auto& [name, value] : vars) request.url_var(name, value);
  RelayClient client = RelayClient::connect_pipe(service.pipe_path());
  EXPECT_TRUE(client.send_request(request));
  const RelayReply reply = client.read_reply();
  EXPECT_TRUE(reply.ended) << reply.error;
  return reply.text;
}

std::string file_io_entry(int k, const std::string& logical, const std::string& physical,
                          const std::string& more = "") {
  const std::string n = std::to_string(k);
  return "FileIOLogicalPath" + n + "=" + logical + "\nFileIOPhysicalPath" + n + "=" + physical +
         "\nFileRead" + n + "=1\nFileWrite" + n + "=1\n" + more;
}

// A site whose pages work on whole files: \data and \temp (read and write), \pw (a read password and another
// write password), and \small when a folder is given for it.
class WholeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TMP");
    for (const char* sub : {"site", "data", "temp", "pw"})
      std::filesystem::create_directories(site_.file(sub));
    site_.write("temp/keep.txt", "kept");
    site_.write("site/rename.vtp",
                "<vyxFileRename from=\"\\temp\\#url.n#\" to=\"\\data\\moved\" ret=\"r\">renamed");
    site_.write("site/copy.vtp",
                "<vyxFileCopy from=\"\\temp\\#url.n#\" to=\"\\data\\copied\" ret=\"r\"><vyxprint>copied "
                "#r#</vyxprint>");
    site_.write("site/delete.vtp", "<vyxFileDelete name=\"\\temp\\#url.n#\" ret=\"r\">deleted");
    site_.write("site/move.vtp",
                "<vyxFileRename from=\"\\pw\\p.txt\" fromPassword=\"#url.p#\" to=\"\\data\\p.txt\" "
                "ret=\"r\"><vyxprint>moved #r#</vyxprint>");
    site_.write("site/fill.vtp",
                "<vyxFileCopy from=\"\\data\\big.bin\" to=\"\\small\\big.bin\" ret=\"r\"><vyxprint>filled "
                "#r#</vyxprint>");
    site_.write("site/tempname.vtp", "<vyxprint>[#GetTempFileName()#]</vyxprint>");
  }

  bool start(const std::string& temp_folder, const std::string& small_folder = "",
             std::vector<std::string> args = {}, std::vector<std::string> launcher = {}) {
    ServiceSetup setup;
    setup.extra_args = std::move(args);
    setup.launcher = std::move(launcher);
    setup.extra_ini =
        site_template_ini(site_.file("site")) + "[File IO]\n" +
        file_io_entry(1, "\\data", site_.file("data")) + file_io_entry(2, "\\temp", temp_folder) +
        file_io_entry(3, "\\pw", site_.file("pw"), "FileReadPassword3=Rd\nFileWritePassword3=Wr\n") +
        (small_folder.empty() ? "" : file_io_entry(4, "\\small", small_folder));
    return service_.start(setup);
  }

  TempDir site_;
  ServiceProcess service_;
};

// A whole-file tag's page, and what it shows of the tag's outcome.
struct TagOutcome {
  const char* page;
  const char* after;  // what the page writes after the tag when it goes on
  bool goes_on;
};

// A name that resolves to an entry's own folder (the client's value empty) is refused as a name of no entry,
// and so is one with a ".\" after a separator, which names neither an entry's file nor one beside the
// template: the folder stays where it is, with its files.
TEST_F(WholeFiles, NoTagMovesCopiesOrDeletesAnEntrysFolder) {
  ASSERT_TRUE(start(site_.file("temp"))) << service_.errors() << service_.log();
  const TagOutcome cases[] = {
      {"rename", "renamed", false},
      {"copy", "copied 0", true},
      {"delete", "deleted", false},
  };
  for (const char* name : {"", ".\\", "..\\temp", "x\\..\\.\\y"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.page) + " " + name);
      const std::string reply = ask(service_, c.page, {{"n", name}});
      EXPECT_NE(reply.find("Error Code = 10510"), std::string::npos) << reply;
      EXPECT_EQ(reply.find(c.after) != std::string::npos, c.goes_on) << reply;
    }
  }
  EXPECT_EQ(site_.read("temp/keep.txt"), "kept");
  EXPECT_FALSE(std::filesystem::exists(site_.file("data/moved")));
  EXPECT_FALSE(std::filesystem::exists(site_.file("data/copied")));
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(
      service_.log().find("Error: The folder of a File IO entry is no file to delete, copy or rename: "),
      std::string::npos);
  EXPECT_NE(service_.log().find("Error: No such Logical path defined for \\temp\\.\\\n"), std::string::npos);
}

// A client's name holding a control byte names no file: the copy, rename or delete is refused as a name of
// no entry, and no file of such a name is made; the same name without it is served.
TEST_F(WholeFiles, AClientsNameWithAControlByteNamesNoFile) {
  site_.write("site/copy_to.vtp",
              "<vyxFileCopy from=\"\\temp\\keep.txt\" to=\"\\data\\#url.n#\" ret=\"r\"><vyxprint>copied "
              "#r#</vyxprint>");
  ASSERT_TRUE(start(site_.file("temp"))) << service_.errors() << service_.log();
  const TagOutcome tags[] = {
      {"copy_to", "copied 0", true},
      {"rename", "renamed", false},
      {"delete", "deleted", false},
  };
  // Octal escapes: a hex one would take the letter after it.
  for (const char* name : {"a\001b.txt", "a\tb.txt", "a\nb.txt", "a\177b.txt", "a\037b.txt", "keep.txt\r"}) {
    for (const auto& t : tags) {
      SCOPED_TRACE(std::string(t.page) + " " + name);
      const std::string reply = ask(service_, t.page, {{"n", name}});
      EXPECT_NE(reply.find("Error Code = 10510"), std::string::npos) << reply;
      EXPECT_EQ(reply.find(t.after) != std::string::npos, t.goes_on) << reply;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(site_.file("data")));
  EXPECT_EQ(site_.read("temp/keep.txt"), "kept");
  EXPECT_NE(ask(service_, "copy_to", {{"n", "ab.txt"}}).find("copied 1"), std::string::npos);
  EXPECT_EQ(site_.read("data/ab.txt"), "kept");
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(service_.log().find("Error: File path over 1023 characters or holding a control byte: "
                                "\\data\\a\\x01b.txt"),
            std::string::npos)
      << service_.log();
}

// A rename takes the file out of its entry, so it asks for the write password: the read password alone moves
// nothing.
TEST_F(WholeFiles, ARenameAsksForTheSourcesWritePassword) {
  site_.write("pw/p.txt", "P");
  ASSERT_TRUE(start(site_.file("temp"))) << service_.errors() << service_.log();
  std::string reply = ask(service_, "move", {{"p", "Rd"}});
  EXPECT_NE(reply.find("Error Code = 10660"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("moved"), std::string::npos) << reply;
  EXPECT_EQ(site_.read("pw/p.txt"), "P");
  EXPECT_FALSE(std::filesystem::exists(site_.file("data/p.txt")));

  reply = ask(service_, "move", {{"p", "Wr"}});
  EXPECT_NE(reply.find("moved 1"), std::string::npos) << reply;
  EXPECT_EQ(site_.read("data/p.txt"), "P");
  EXPECT_FALSE(std::filesystem::exists(site_.file("pw/p.txt")));
  EXPECT_EQ(service_.stop(), 0);
}

// A copy that runs out of room part way leaves no target behind, and its source as it was.
TEST_F(WholeFiles, ACopyThatFailsPartWayLeavesNoTarget) {
  TmpfsMount small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  site_.write("data/big.bin", std::string(512 * 1024, 'b'));
  ASSERT_TRUE(start(site_.file("temp"), small.path())) << service_.errors() << service_.log();
  const std::string reply = ask(service_, "fill");
  EXPECT_NE(reply.find("filled 0"), std::string::npos) << reply;
  EXPECT_FALSE(std::filesystem::exists(small.path() + "/big.bin"));
  EXPECT_EQ(std::filesystem::file_size(site_.file("data/big.bin")), 512u * 1024);
  EXPECT_EQ(service_.stop(), 0);
}

// A folder of a File IO entry on a full file system: the page that puts a line and closes the file, and the
// one that keeps a profile value, each stop with their error code and a level-3 line instead of saying the
// value was kept.
TEST_F(WholeFiles, AFullDiskStopsThePageWithItsCode) {
  TmpfsMount small(64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  ASSERT_TRUE(small.fill());
  site_.write("site/put.vtp",
              "<vyxfileopen name=\"\\small\\f#url.id#.txt\" mode=\"write\" as=\"out\">"
              "<vyxfileputline file=\"out\" value=\"v #url.id#\"><vyxfileclose file=\"out\">"
              "<vyxprint>filed #url.id#</vyxprint>");
  site_.write("site/profile.vtp",
              "<vyxputprofile file=\"\\small\\p.ini\" section=\"S\" key=\"k\" value=\"v\">"
              "<vyxprint>kept</vyxprint>");
  ASSERT_TRUE(start(site_.file("temp"), small.path())) << service_.errors() << service_.log();
  std::string reply = ask(service_, "put", {{"id", "2"}});
  EXPECT_NE(reply.find("Error Code = 10260"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("filed"), std::string::npos) << reply;
  reply = ask(service_, "profile");
  EXPECT_NE(reply.find("Error Code = 10910"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("kept"), std::string::npos) << reply;
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(small.path() + "/p.ini"));
  const std::string log = service_.log();
  EXPECT_NE(log.find("Error: File could not be written (No space left on device): \\small\\f2.txt\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error: Profile file could not be written (No space left on device): \\small\\p.ini\n"),
            std::string::npos)
      << log;
}

// Under a file-size limit, a page that writes past it stops with its code, as on a full disk, and the service
// serves the next page instead of ending by the limit's signal.
TEST_F(WholeFiles, AFileSizeLimitStopsThePageNotTheService) {
  std::string put = "<vyxfileopen name=\"\\data\\big.txt\" mode=\"write\" as=\"out\">";
  for (int i = 0; i < 12; ++i)
    put += "<vyxfileputline file=\"out\" value=\"" + std::string(1000, 'v') + "\">";
  site_.write("site/big.vtp", put + "<vyxfileclose file=\"out\"><vyxprint>filed</vyxprint>");
  site_.write("site/small.vtp", "<vyxprint>served</vyxprint>");
  ASSERT_TRUE(start(site_.file("temp"), "", {}, {"/usr/bin/prlimit", "--fsize=8192", "--"}))
      << service_.errors() << service_.log();
  std::string reply = ask(service_, "big");
  EXPECT_NE(reply.find("Error Code = 10260"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("filed"), std::string::npos) << reply;
  reply = ask(service_, "small");
  EXPECT_NE(reply.find("served"), std::string::npos) << reply;
  EXPECT_EQ(service_.stop(), 0) << service_.errors();
  EXPECT_EQ(std::filesystem::file_size(site_.file("data/big.txt")), 8192u);
}

// The \temp entry's folder gone: it is made again, private, and the names lie in it, never in the system's
// shared temporary folder.
TEST_F(WholeFiles, AMissingTempFolderIsMadeAgain) {
  const std::string gone = site_.file("gone");
  ASSERT_TRUE(start(gone)) << service_.errors() << service_.log();
  const std::string reply = ask(service_, "tempname");
  const std::size_t at = reply.find("[\\Temp\\vyx");
  ASSERT_NE(at, std::string::npos) << reply;
  const std::string name = reply.substr(at + 7, reply.find(']', at) - at - 7);
  struct stat st {};
  ASSERT_EQ(::stat(gone.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(gone + "/" + name)) << name;
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + name)) << name;
  EXPECT_EQ(service_.stop(), 0);
}

// The packets of a request for site/<page> with these uploads (field fK, file a.bin, the content given).
std::vector<std::string> page_with_uploads(const std::vector<std::string>& contents,
                                           const std::string& page = "plain") {
  RelayRequest request;
  request.remote_addr("127.0.0.1").url_var("template", "site/" + page);
  for (std::size_t k = 0; k < contents.size(); ++k)
    request.upload("f" + std::to_string(k), "a.bin", contents[k]);
  return request.packets();
}

// A request that ends without running its template (not received whole, past the uploads' limit (lowered for
// the test), with more uploads than a request holds, or for a name of no template) leaves none of its upload
// files; one whose template runs keeps one file per upload slot, however often the client sent the slot.
TEST_F(WholeFiles, OnlyARequestThatRunsItsTemplateKeepsItsUploads) {
  site_.write("site/plain.vtp", "page served");
  ASSERT_TRUE(start(site_.file("temp"), "", {"--test-upload-limit", "1000"})) << service_.errors();
  const auto files = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(site_.file("temp"))) ++n;
    return n;
  };
  std::vector<std::string> broken_off = page_with_uploads({"a", "b", "c"});
  broken_off.pop_back();  // no end packet: the relay's connection ends first
  // The count says what the table holds, so the uploads themselves meet its end.
  std::vector<std::string> seventy_uploads = page_with_uploads(std::vector<std::string>(70, "u"));
  std::ranges::replace(seventy_uploads, std::string("44;70"), std::string("44;64"));
  std::vector<std::string> one_slot_twenty_times = page_with_uploads({"x"});
  const std::vector<std::string> slot(one_slot_twenty_times.end() - 5, one_slot_twenty_times.end() - 1);
  for (int i = 1; i < 20; ++i)
    one_slot_twenty_times.insert(one_slot_twenty_times.end() - 1, slot.begin(), slot.end());
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    const char* reply;  // what the reply holds
    std::size_t files;  // kept
  };
  const Case cases[] = {
      {"within the limit", page_with_uploads({std::string(600, 'a'), std::string(400, 'b')}), "page served",
       2},
      {"past the limit", page_with_uploads({std::string(600, 'a'), std::string(600, 'b')}), "12020", 0},
      {"70 uploads, the 65th refused", seventy_uploads, "12020", 0},
      {"broken off", broken_off, "12020", 0},
      {"no such template", page_with_uploads({"a", "b"}, "none"), "10220", 0},
      {"a name outside the template paths", page_with_uploads({"a"}, "../plain"), "10220", 0},
      {"one slot sent 20 times", one_slot_twenty_times, "page served", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = files();
    RelayClient client = RelayClient::connect_pipe(service_.pipe_path());
    for (const std::string& packet : c.packets) ASSERT_TRUE(client.send_packet(packet));
    client.shutdown_write();
    const RelayReply reply = client.read_reply();
    EXPECT_TRUE(reply.ended) << reply.error;
    EXPECT_NE(reply.text.find(c.reply), std::string::npos) << reply.text;
    EXPECT_EQ(files(), before + c.files);
  }
  EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vyx::test
