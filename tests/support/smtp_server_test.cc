// The SMTP test server of the mail tests: servers started side by side each take a port of their own, greet
// as themselves and keep only the mail sent to them.
#include "tests/support/smtp_server.h"

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/support/temp_dir.h"

namespace vyx::test {
namespace {

// The reply lines of one SMTP step, up to the last ("NNN text"), joined.
std::string reply(int fd) {
  std::string text;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    text += c;
    const std::size_t start = text.rfind('\n', text.size() - 2);
    const std::size_t line = start == std::string::npos ? 0 : start + 1;
    if (c == '\n' && text.size() - line > 4 && text[line + 3] == ' ') break;
  }
  return text;
}

// The client's side of one plain SMTP exchange that sends one mail.
std::vector<std::string> mail_steps(const std::string& subject) {
  return {"HELO test\r\n",
          "MAIL FROM:<a@example.com>\r\n",
          "RCPT TO:<b@example.com>\r\n",
          "DATA\r\n",
          "Subject: " + subject + "\r\n\r\n..body\r\n.\r\n",
          "QUIT\r\n"};
}

// Sends one mail through a plain SMTP exchange; the replies, one a step.
std::vector<std::string> send_mail(uint16_t port, const std::string& subject) {
  std::vector<std::string> replies;
  const UniqueFd conn = tcp_connect("127.0.0.1", port);
  if (!conn || !set_receive_timeout(conn.get(), 10000)) return replies;
  replies.push_back(reply(conn.get()));
  const std::vector<std::string> steps = mail_steps(subject);
  for (const std::string& step : steps) {
    if (::send(conn.get(), step.data(), step.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.size()))
      break;
    replies.push_back(reply(conn.get()));
  }
  return replies;
}

TEST(SmtpTestServer, ServersStartedSideBySideGreetAsThemselvesAndKeepOnlyTheirOwnMail) {
  constexpr int kServers = 4;
  TempDir dir;
  std::vector<std::unique_ptr<SmtpTestServer>> servers(kServers);
  {
    std::vector<std::thread> starters;
    for (int i = 0; i < kServers; ++i) {
      const std::string folder = dir.file("mail" + std::to_string(i));
      std::filesystem::create_directories(folder);
      starters.emplace_back([&servers, i, folder] { servers[i] = std::make_unique<SmtpTestServer>(folder); });
    }
    for (std::thread& t : starters) t.join();
  }
  for (int i = 0; i < kServers; ++i) {
    ASSERT_TRUE(servers[i]->ok()) << servers[i]->error();
    for (int j = 0; j < i; ++j) EXPECT_NE(servers[i]->port(), servers[j]->port());
  }
  for (int i = 0; i < kServers; ++i) {
    const std::vector<std::string> replies = send_mail(servers[i]->port(), "to " + std::to_string(i));
    ASSERT_EQ(replies.size(), 7u) << i;
    EXPECT_EQ(replies[0].rfind("220 " + smtp_test_server_name(servers[i]->pid()) + " ", 0), 0u) << replies[0];
    EXPECT_EQ(replies[5].substr(0, 4), "250 ") << replies[5];
  }
  for (int i = 0; i < kServers; ++i) {
    const std::vector<SmtpTestServer::Message> got = servers[i]->messages();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_NE(got[0].content.find("Subject: to " + std::to_string(i) + "\r\n"), std::string::npos)
        << got[0].content;
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"b@example.com"});
    EXPECT_NE(got[0].content.find("\r\n\r\n.body\r\n"), std::string::npos) << got[0].content;
    // Each connection's bytes as sent: the start's check of the greeting, then the mail with its doubled dot.
    std::string sent;
    for (const std::string& step : mail_steps("to " + std::to_string(i))) sent += step;
    const std::vector<std::string> sessions = servers[i]->sessions();
    ASSERT_EQ(sessions.size(), 2u) << i;
    EXPECT_EQ(sessions[1], sent) << i;
  }
}

// A server that cannot start says why and leaves no process behind.
TEST(SmtpTestServer, AServerThatCannotStartSaysWhy) {
  TempDir dir;
  SmtpTestServer server(dir.file("no such folder"));
  EXPECT_FALSE(server.ok());
  EXPECT_FALSE(server.error().empty());
  EXPECT_EQ(server.pid(), -1);
}

}  // namespace
}  // namespace vyx::test
