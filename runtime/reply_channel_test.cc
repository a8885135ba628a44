/*
 * Exercises ReplyChannel from outside: how writes are gathered into pairs, held and replayed, what
 * a failed send leaves behind, how names are looked up, and what the echo blocks print; one more
 * case covers RequestTable. The transport cases put the channel on one end of a Wire and read the
 * packets back through the relay, once over TCP and once over a socket pair in place of the
 * message-mode pipe. Sending and reading share one thread, so a reply is written and ended first
 * and read afterwards. The hold, lookup and echo cases need no connection: their text stays in the
 * chunks or in the send buffer, where it is inspected directly.
 */
#include "runtime/reply_channel.h"

#include <sys/socket.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "runtime/log.h"
#include "tests/support/relay_client.h"
#include "tests/support/temp_dir.h"

namespace vyx {
namespace {

using test::RelayClient;
using test::RelayReply;

// A channel on one end of a real connection and the relay on the other end.
struct Wire {
  // Owns the descriptor whose bare number the channel holds. Declared first, it is destroyed last,
  // so the number stays valid for as long as the channel exists.
  UniqueFd server;
  // Starts without a connection; the constructor replaces it once the kind of transport is known.
  RelayClient relay{UniqueFd(), true};
  std::unique_ptr<ReplyChannel> channel = std::make_unique<ReplyChannel>();

  explicit Wire(bool is_socket) {
    if (is_socket) {
      // Port 0 lets the kernel choose a free port, which bound_port then reads back, so parallel
      // runs do not collide.
      UniqueFd listener = tcp_listen("127.0.0.1", 0, 1);
      // Connecting before accepting works in one thread because the kernel completes the
      // connection in the listener's queue.
      relay = RelayClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(bound_port(listener.get())));
      server = accept_connection(listener.get());
    } else {
      int fds[2];
      // SOCK_SEQPACKET keeps message boundaries, as a message-mode pipe does, so one send arrives
      // as one packet. When the call fails, fds is never read and both ends stay unset.
      if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) {
        server.reset(fds[0]);
        relay = RelayClient(UniqueFd(fds[1]), false);
      }
    }
    channel->transport = {server.get(), static_cast<uint8_t>(is_socket ? 1 : 0)};
  }

  // Ends the reply and only then reads it. Nobody reads before this call, so what a case sends has
  // to fit into what the connection buffers by itself.
  RelayReply finish() {
    channel->end_reply();
    return relay.read_reply();
  }
};

// Reduces the pairs to their lengths, so that a failed comparison shows where the pairs were cut
// instead of printing kilobytes of text.
std::vector<std::size_t> sizes(const std::vector<std::string>& bodies) {
  std::vector<std::size_t> out;
  for (const std::string& b : bodies) out.push_back(b.size());
  return out;
}

// The parameter is passed to Wire as is_socket: true for TCP, false for the pipe.
class ReplyChannelTest : public testing::TestWithParam<bool> {};

// ---- gathering writes into "__Body" pairs

struct WriteCase {
  const char* name;
  std::vector<std::string> writes;
  // Characters still waiting in the send buffer before end_reply flushes them.
  int32_t used_after_writes;
  std::vector<std::size_t> bodies;  // text sizes of all pairs, end_reply's included
};

// When a write does not fit behind the buffered text, the buffer goes out first, even if it is
// empty. A text of up to 1023 characters then becomes the new buffer content, and a longer one is
// sent at once as a pair of its own. So 1000 then 30 gives pairs of 1000 and 30, while 5 then 1024
// gives 5 and 1024 with nothing left for end_reply.
std::vector<WriteCase> write_cases() {
  const std::vector<std::string> one_char_2000(2000, "x");
  return {
      {"2000 one-character writes: the 1024th does not fit", one_char_2000, 977, {1023, 977}},
      {"1500 characters into an empty buffer: an empty pair first", {std::string(1500, 'a')}, 0, {0, 1500}},
      {"1000 then 30: the 1000 go, the 30 stay",
       {std::string(1000, 'a'), std::string(30, 'b')},
       30,
       {1000, 30}},
      {"end_reply with an empty buffer sends only the end", {}, 0, {}},
      {"an empty write changes nothing", {""}, 0, {}},
      {"1023 characters still fit", {std::string(1023, 'a')}, 1023, {1023}},
      {"1023 and one more", {std::string(1023, 'a'), "b"}, 1, {1023, 1}},
      {"1024 after 5: the 5 go, then the 1024 alone", {"12345", std::string(1024, 'c')}, 0, {5, 1024}},
      {"a text ends at its NUL", {std::string("ab\0cd", 5)}, 2, {2}},
  };
}

TEST_P(ReplyChannelTest, GathersWritesIntoPairs) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    Wire wire(GetParam());
    std::string expected_text;
    for (const std::string& w : c.writes) {
      wire.channel->reply_write(w);
      // Cuts the expectation where reply_write cuts the text. Without a NUL, find returns npos and
      // the whole text is kept.
      expected_text += w.substr(0, w.find('\0'));
    }
    // Has to be read before finish, since end_reply empties the buffer.
    EXPECT_EQ(wire.channel->send_used(), c.used_after_writes);
    const RelayReply reply = wire.finish();
    EXPECT_TRUE(reply.ended);
    EXPECT_TRUE(reply.framing_ok);
    EXPECT_EQ(sizes(reply.bodies), c.bodies);
    EXPECT_EQ(reply.text, expected_text);
    EXPECT_EQ(wire.channel->send_used(), 0);
  }
}

TEST_P(ReplyChannelTest, HeaderAndEndTexts) {
  Wire wire(GetParam());
  // A non-zero argument adds the blank line that ends the header; the 0 further down leaves just
  // the header's own line end.
  wire.channel->write_content_type_header(1);
  wire.channel->reply_write("<HTML>");
  wire.channel->reply_write(static_cast<const char*>(nullptr));
  wire.channel->write_html_end();
  wire.channel->write_content_type_header(0);
  EXPECT_EQ(wire.finish().text, "Content-type: text/html\n\n<HTML></HTML>Content-type: text/html\n");
}

// An absent text shows up as a view without data; sent or held, it is nothing.
TEST_P(ReplyChannelTest, AViewWithoutDataWritesNothing) {
  Wire wire(GetParam());
  ReplyChannel& ch = *wire.channel;
  ch.reply_write("a");
  ch.reply_write(std::string_view());
  ch.buffering = 1;
  // No chunk exists yet, so this write takes the path through hold. The one after "b" finds a last
  // chunk with room and takes the inline path, where the memcpy must be skipped for a null source.
  ch.reply_write(std::string_view());
  ch.reply_write("b");
  ch.reply_write(std::string_view());
  // Holding must be off before the replay; otherwise the replayed text would be appended to the
  // chunks instead of being sent.
  ch.buffering = 0;
  EXPECT_EQ(ch.replay_output_chunks(), 1);
  EXPECT_EQ(wire.finish().text, "ab");
}

// ---- held output

TEST_P(ReplyChannelTest, HeldOutputFillsChunksOf1023) {
  Wire wire(GetParam());
  ReplyChannel& ch = *wire.channel;
  ch.buffering = 1;
  // 2500 characters split into 1023 + 1023 + 454.
  ch.reply_write(std::string(2500, 'h'));
  auto used = [&] {
    std::vector<int32_t> out;
    for (const OutputChunk& c : ch.chunks()) out.push_back(c.used);
    return out;
  };
  EXPECT_EQ(used(), (std::vector<int32_t>{1023, 1023, 454}));
  // The last chunk has 1023 - 454 = 569 characters free, so these 10 join it and no new chunk is
  // made.
  ch.reply_write(std::string(10, 't'));
  EXPECT_EQ(used(), (std::vector<int32_t>{1023, 1023, 464}));
  // The terminator moves along with the end of the text: with 464 characters in use it sits at
  // index 464.
  EXPECT_EQ(ch.chunks().back().text[464], '\0');
  EXPECT_EQ(ch.chunks().back().view().substr(454), "tttttttttt");
  EXPECT_EQ(ch.send_used(), 0);  // nothing reached the send buffer
  EXPECT_FALSE(ch.held_output_overflowed());
}

TEST_P(ReplyChannelTest, ReplayGivesTheSameTextAsDirectWrites) {
  std::vector<std::string> writes;
  // Lengths run from 0 to 36 over and over, so empty writes and writes that straddle a chunk or
  // buffer boundary both occur. The 300 texts add up to 5334 characters; with 3000 and 4 more that
  // makes 8338.
  for (int i = 0; i < 300; ++i) writes.push_back(std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26));
  writes.push_back(std::string(3000, 'Z'));
  writes.push_back("tail");

  Wire direct(GetParam());
  for (const std::string& w : writes) direct.channel->reply_write(w);
  const RelayReply expected = direct.finish();

  Wire held(GetParam());
  held.channel->buffering = 1;
  for (const std::string& w : writes) held.channel->reply_write(w);
  held.channel->buffering = 0;
  EXPECT_EQ(held.channel->replay_output_chunks(), 1);
  // Eight full chunks take 8184 characters and the ninth holds the remaining 154.
  EXPECT_EQ(held.channel->chunks().size(), 9u);  // 8338 characters; the chunks stay
  const RelayReply replayed = held.finish();

  ASSERT_TRUE(expected.ended && replayed.ended);
  // Compared inside EXPECT_TRUE so that a failure does not print both long texts.
  EXPECT_TRUE(replayed.text == expected.text);
  EXPECT_EQ(expected.text.size(), 8338u);
}

TEST(ReplyChannelHold, ReplayWhileStillHoldingDoublesOnce) {
  auto ch = std::make_unique<ReplyChannel>();
  ch->buffering = 1;
  ch->reply_write(std::string(1500, 'r'));
  // With buffering still on, the replay appends to the very chunks it reads. It has to stop at the
  // end that was current when it began, or it would keep chasing its own output; 1500 characters
  // therefore become exactly 3000.
  ch->replay_output_chunks();  // appends a copy of what was held, and stops
  std::size_t total = 0;
  for (const OutputChunk& c : ch->chunks()) total += static_cast<std::size_t>(c.used);
  EXPECT_EQ(total, 3000u);
}

TEST(ReplyChannelHold, HeldOutputStopsAtItsLimit) {
  auto ch = std::make_unique<ReplyChannel>();
  ch->buffering = 1;
  const std::string mib(1024 * 1024, 'm');
  // 64 writes of 1 MiB land exactly on kHeldOutputLimit. Reaching the limit is not yet an
  // overflow; the single character after it is dropped and sets the mark.
  for (int i = 0; i < 64; ++i) ch->reply_write(mib);
  EXPECT_FALSE(ch->held_output_overflowed());
  ch->reply_write("x");
  EXPECT_TRUE(ch->held_output_overflowed());
  std::size_t total = 0;
  for (const OutputChunk& c : ch->chunks()) total += static_cast<std::size_t>(c.used);
  EXPECT_EQ(total, kHeldOutputLimit);
}

// ---- transport failures

TEST_P(ReplyChannelTest, FailedSendKeepsTheBufferAndDropsTheText) {
  test::TempDir dir;
  log_open(dir.path(), false, LOG_TRACE);
  Wire wire(GetParam());
  wire.channel->reply_write("abc");
  ::shutdown(wire.server.get(), SHUT_WR);
  // 1500 characters do not fit behind "abc", so the buffer has to be sent first. The sending side
  // is shut, so that fails: "abc" stays buffered and the new text is lost.
  wire.channel->reply_write(std::string(1500, 'f'));
  EXPECT_EQ(wire.channel->send_buffer(), "abc");
  wire.channel->end_reply();
  // The pipe logs each failed write; a socket error is silent.
  EXPECT_EQ(dir.read("vyx.log"), GetParam() ? ""
                                            : "Error: Write Timeout for the named pipe\n"
                                              "Error: Write Timeout for the named pipe\n"
                                              "Error: Write Timeout for the named pipe\n");
  // Takes the log away from the temporary directory, which does not outlive this case.
  log_open("", false, 0);
}

// A replay sends the pairs that writing its chunks one by one would send, whatever the send buffer held.
TEST_P(ReplyChannelTest, ReplayMakesThePairsOfWritingTheChunksOneByOne) {
  std::string page;
  // The numbered lines make a lost, repeated or swapped chunk visible in the text. A little over
  // 40000 characters fill 40 chunks.
  for (int i = 0; page.size() < 40000; ++i) page += "<p>" + std::to_string(i) + "</p>\n";
  // Each case sets what the send buffer holds when the replay starts, since that decides where the
  // first pair is cut. With the 25 header characters buffered and chunks of 1023, 1023 and 954,
  // the header goes out alone because 25 + 1023 exceeds the buffer.
  struct Case {
    const char* name;
    std::string before;  // written unheld first
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"a page of more chunks than one send takes", "", {page}},
      {"a header in the buffer", "Content-type: text/html\n\n", {std::string(3000, 'h')}},
      {"a nearly full buffer", std::string(1000, 'b'), {std::string(30, 's'), std::string(2000, 't')}},
      {"a chunk that joins the buffer", "abc", {"def"}},
      {"one full chunk", "", {std::string(1023, 'f')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire held(GetParam());
    held.channel->reply_write(c.before);
    held.channel->buffering = 1;
    for (const std::string& w : c.held) held.channel->reply_write(w);
    held.channel->buffering = 0;
    Wire direct(GetParam());
    direct.channel->reply_write(c.before);
    // The expectation comes from the held chunks themselves, not from the original writes, because
    // the pairs depend on how the text was cut into pieces.
    for (const OutputChunk& chunk : held.channel->chunks()) direct.channel->reply_write(chunk.view());
    EXPECT_EQ(held.channel->replay_output_chunks(), 1);
    // Compared before finish, while the unsent remainder is still there; end_reply would empty
    // both buffers.
    EXPECT_EQ(held.channel->send_buffer(), direct.channel->send_buffer());
    const RelayReply expected = direct.finish();
    const RelayReply replayed = held.finish();
    EXPECT_TRUE(replayed.ended && replayed.framing_ok);
    EXPECT_TRUE(replayed.bodies == expected.bodies);
    // Repeats the comparison by length, so that a failure shows the differing cuts in readable
    // form.
    EXPECT_EQ(sizes(replayed.bodies), sizes(expected.bodies));
  }
}

// After a failed send, a replay leaves the send buffer and the log lines that writing the chunks one by one
// leaves: the connection is shut at once, or it takes some pairs and then times out.
TEST_P(ReplyChannelTest, AFailedReplayEndsAsWritingTheChunksOneByOne) {
  for (const bool at_once : {true, false}) {
    if (!at_once && GetParam()) continue;  // how much a TCP connection takes before it stalls varies
    SCOPED_TRACE(at_once ? "shut at once" : "times out after some pairs");
    // Runs one failure either by replay or chunk by chunk, and returns the send buffer and the log
    // as one string, so that two runs can be compared. Each run logs into a directory of its own.
    auto run = [&](bool replay) {
      test::TempDir dir;
      log_open(dir.path(), false, LOG_TRACE);
      // Both connections are made in either mode: held supplies the chunks, and wire selects the
      // one that is written to and fails.
      Wire held(GetParam()), direct(GetParam());
      held.channel->buffering = 1;
      // 5000 characters make 5 chunks, enough when the first send already fails. The 120 full
      // chunks, 122760 characters, are meant to exceed what the unread pipe takes, so that the
      // failure comes midway.
      held.channel->reply_write(std::string(at_once ? 5000 : 120 * 1023, 'p'));
      held.channel->buffering = 0;
      Wire& wire = replay ? held : direct;
      wire.channel->reply_write("abc");
      if (at_once) {
        ::shutdown(wire.server.get(), SHUT_WR);
      } else {
        // Without a timeout the send would block forever, as the relay end belongs to this same
        // thread.
        set_send_timeout(wire.server.get(), 10);  // and the relay reads nothing
      }
      if (replay) {
        held.channel->replay_output_chunks();
      } else {
        for (const OutputChunk& chunk : held.channel->chunks()) direct.channel->reply_write(chunk.view());
      }
      // Copied into a string now, because send_buffer is a view into the channel and end_reply
      // still works on that buffer.
      std::string state(wire.channel->send_buffer());
      ::shutdown(wire.server.get(), SHUT_WR);
      wire.channel->end_reply();
      state += "\n" + dir.read("vyx.log");
      log_open("", false, 0);
      return state;
    };
    const std::string one_by_one = run(false);
    // Makes sure that the pipe run really failed and was logged; two runs without a failure would
    // also compare equal.
    EXPECT_EQ(one_by_one.find("Write Timeout") != std::string::npos, !GetParam());  // the pipe logs each
    EXPECT_EQ(run(true), one_by_one);
  }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, ReplyChannelTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tcp" : "Pipe";
                         });

// ---- lookups

std::unique_ptr<ReplyChannel> filled_channel() {
  // Entries 0 and 1 are URL variables, 2 to 4 form variables. "Name" and "name" differ only in
  // case and sit in different parts, which shows which part a lookup searches. One entry lacks its
  // name and one its value, to tell absent from empty.
  auto ch = std::make_unique<ReplyChannel>();
  ch->vars[0] = {"Name", "url"};
  ch->vars[1] = {"Only", "u"};
  ch->vars[2] = {"name", "form"};
  ch->vars[3] = {std::nullopt, "nameless"};
  ch->vars[4] = {"empty", std::nullopt};
  ch->url_count = 2;
  ch->var_count = 5;
  ch->uploads[0] = {"File", "c:\\up.txt", "\\temp\\vyx1.tmp"};
  ch->upload_count = 1;
  ch->server_port = 8080;
  ch->content_length = -5;
  ch->remote_addr = "127.0.0.1";
  ch->remote_ident = "ident";
  return ch;
}

struct LookupCase {
  const char* what;
  // A member function pointer, so that one table can drive all three lookups.
  std::optional<std::string> (ReplyChannel::*lookup)(std::string_view) const;
  const char* name;
  // nullopt means the name is unknown, "" that it is known but has no value; the comparison keeps
  // the two apart.
  std::optional<std::string> expected;
};

TEST(ReplyChannelLookup, FindsByTheRules) {
  const auto ch = filled_channel();
  using RC = ReplyChannel;
  const LookupCase cases[] = {
      {"form value wins over URL value", &RC::get_form_variable, "NAME", "form"},
      {"URL lookup gives the URL value", &RC::get_url_variable, "name", "url"},
      {"a URL-only name is no form variable", &RC::get_form_variable, "only", std::nullopt},
      {"an upload field gives the client file name", &RC::get_form_variable, "file", "c:\\up.txt"},
      {"uploads are no URL variables", &RC::get_url_variable, "file", std::nullopt},
      {"a missing value reads empty", &RC::get_form_variable, "EMPTY", ""},
      {"unknown name", &RC::get_form_variable, "nothing", std::nullopt},
      {"HTTP_HOST is always empty", &RC::get_cgi_variable, "HTTP_HOST", ""},
      {"path_info is not a CGI name", &RC::get_cgi_variable, "path_info", std::nullopt},
      {"remote_ident cannot be read by name", &RC::get_cgi_variable, "remote_ident", std::nullopt},
      {"server_port as a decimal", &RC::get_cgi_variable, "Server_Port", "8080"},
      {"content_length as a decimal", &RC::get_cgi_variable, "content_length", "-5"},
      {"a received slot", &RC::get_cgi_variable, "REMOTE_ADDR", "127.0.0.1"},
      {"a slot not received reads empty", &RC::get_cgi_variable, "request_method", ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(((*ch).*c.lookup)(c.name), c.expected);
  }
}

TEST(ReplyChannelLookup, VariableExistsStripsOnePairOfMarks) {
  const auto ch = filled_channel();
  // Marks come off only as a pair: "#name" keeps its single mark and matches nothing, and
  // "##name##" becomes "#name#", which is no variable either. "file" is an upload field, which
  // get_form_variable answers but this check does not count. The empty name must not match the
  // entry without a name.
  const std::pair<const char*, bool> cases[] = {
      {"#name#", true},    {"#ONLY#", true}, {"name", true}, {"#name", false}, {"name#", false},
      {"##name##", false}, {"file", false},  {"#", false},   {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ch->request_variable_exists(name), expected) << name;
}

TEST(ReplyChannelLookup, CountsBeyondTheTablesAreBounded) {
  auto ch = filled_channel();
  // A negative count acts as 0, so the form part starts at entry 0 and the former URL value "url"
  // is found first.
  ch->url_count = -3;
  ch->var_count = 100000;
  ch->upload_count = 100000;
  ch->cookie_count = 100000;
  EXPECT_EQ(ch->get_form_variable("name"), "url");  // every entry now counts as a form variable
  EXPECT_EQ(ch->get_url_variable("name"), std::nullopt);
  // A name that is not there forces the scan to its very end, which must be the table's 512
  // entries and not the 100000 claimed.
  EXPECT_FALSE(ch->request_variable_exists("missing"));
}

TEST(ReplyChannelSlots, EveryTextTypeHasItsOwnSlot) {
  auto ch = std::make_unique<ReplyChannel>();
  // Collects slot addresses; two types sharing a slot would leave fewer than 24, the 25 types less
  // type 3, which is the numeric port.
  std::set<std::optional<std::string>*> seen;
  for (int type = 1; type <= 25; ++type) {
    std::optional<std::string>* slot = ch->cgi_text_slot(type);
    if (type == 3) {
      EXPECT_EQ(slot, nullptr);
      continue;
    }
    ASSERT_NE(slot, nullptr) << type;
    seen.insert(slot);
  }
  EXPECT_EQ(seen.size(), 24u);
  for (int type : {0, -1, 26, 40, 41}) EXPECT_EQ(ch->cgi_text_slot(type), nullptr) << type;
  EXPECT_EQ(ch->cgi_text_slot(15), &ch->remote_addr);
  EXPECT_EQ(ch->cgi_text_slot(25), &ch->remote_ident);
  // Type 22 is the last of the eleven types without a named field, hence index 10.
  EXPECT_EQ(ch->cgi_text_slot(22), &ch->unnamed_slots[10]);
}

// ---- echo blocks

TEST(ReplyChannelEcho, Texts) {
  auto empty = std::make_unique<ReplyChannel>();
  empty->echo_cgi_variables();
  // Text values that were not received are left out, but the port is a plain number and is printed
  // even when it is 0.
  EXPECT_EQ(empty->send_buffer(), "<BR><B>The CGI Variables:</B><BR>Server Port=0<BR>");

  auto ch = filled_channel();
  ch->server_name = "host";
  // Received but empty, unlike a value never received: its line appears with nothing after the
  // equals sign.
  ch->http_from = "";
  ch->echo_cgi_variables();
  EXPECT_EQ(ch->send_buffer(),
            "<BR><B>The CGI Variables:</B><BR>Server Name=host<BR>Remote Address=127.0.0.1<BR>"
            "RemoteIdent=ident<BR>Http_From=<BR>Server Port=8080<BR>");

  // Unlike the CGI block, this one prints entries with a missing part: the absent name gives
  // "=nameless" and the absent value "empty=".
  auto forms = filled_channel();
  forms->echo_form_variables();
  EXPECT_EQ(
      forms->send_buffer(),
      "<BR><B>The URL and Form Variables:</B><BR>Name=url<BR>Only=u<BR>name=form<BR>=nameless<BR>empty=<BR>");

  auto cookies = std::make_unique<ReplyChannel>();
  // Markup in a client's value must come out escaped, so that the browser shows it instead of
  // interpreting it.
  cookies->cookies[0] = {"c", "<b>1</b>"};
  cookies->cookies[1] = {"d", std::nullopt};
  cookies->cookie_count = 2;
  cookies->echo_cookie_variables();
  EXPECT_EQ(cookies->send_buffer(), "<BR><B>The Cookie Variables:</B><BR>c=&lt;b&gt;1&lt;/b&gt;<BR>d=<BR>");
}

// Entries far apart are made with pages of their own, in any order, and are freed with the table; a page
// never made reads as default entries.
TEST(RequestTable, EntriesOnScatteredPages) {
  auto table = std::make_unique<RequestTable<std::string, 64, 8>>();
  // With 8 entries to a page, 63 falls on page 7, 0 on page 0, and 20 and 23 share page 2. The
  // last page is written first, so pages cannot depend on being made in order.
  const std::pair<std::size_t, std::string> written[] = {
      {63, "last of the last page"}, {0, "first"}, {20, "middle page"}, {23, "same page, its end"}};
  // The 40 extra characters push each string out of its inline storage, so every entry owns heap
  // memory that the table has to release.
  for (const auto& [i, text] : written) (*table)[i] = text + std::string(40, '.');  // past the short form
  // Reading through a const reference selects the const access, which cannot be the one that makes
  // pages for writing.
  const auto& read = *table;
  for (const auto& [i, text] : written) EXPECT_EQ(read[i], text + std::string(40, '.')) << i;
  // Entries 1, 21 and 62 are untouched neighbours on pages that exist; 8 and 40 lie on pages 1 and
  // 5, which were never made.
  for (const std::size_t i : {1u, 8u, 21u, 40u, 62u}) EXPECT_EQ(read[i], "") << i;
  table.reset();
}

}  // namespace
}  // namespace vyx
