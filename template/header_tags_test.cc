/*
 * Checks the header tags mostly from outside: a small template is served through the request
 * harness and the whole reply, headers and body, is compared with the expected text. Refused
 * values are also looked up in the log, because the reply alone does not tell which check stopped
 * the tag. The cookie table and the expiry dates are tested by direct calls, the dates from a
 * fixed moment and time zone so that the expected texts hold on every day.
 */
#include "template/header_tags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "runtime/request_context.h"
#include "template/language_tags.h"
#include "tests/support/request_harness.h"

namespace vyx {
namespace {

using test::RelayRequest;
using test::RequestHarness;

// Gives each test its own harness and the tags registered before a template is served.
class HeaderTagsTest : public ::testing::Test {
 protected:
  HeaderTagsTest() { register_language_tags(); }

  // Serves one template as the page and returns the full reply text. The request is taken by
  // value, so the address and template name added here stay out of the caller's object, which one
  // test below serves twice.
  std::string reply_of(std::string_view templ, RelayRequest request = {}) {
    h.site_file("page.vtp", templ);
    request.remote_addr("127.0.0.1").url_var("template", "site/page");
    const test::RelayReply reply = h.serve(request);
    EXPECT_TRUE(reply.ended) << reply.error;
    return reply.text;
  }

  // Lives as long as the test, so its log gathers the lines of every template the test serves.
  RequestHarness h;
};

// One template and the exact reply it must give: header lines, the blank line, then the body.
struct ReplyCase {
  const char* name;
  const char* templ;
  const char* reply;
};

// Where a tag fails, the expected body is the "a" before it and lacks the "b" after it, which
// shows that the template stopped there. In the expanded row "n#1+1#" becomes n2 and #3*3# becomes
// 9.
const ReplyCase kReplies[] = {
    {"cookie", "<vyxcookie name=a value=b>x", "Content-type: text/html\nSet-Cookie:a=b\n\nx"},
    {"secure cookie", "<vyxcookie secure value=\"b c\" name=a>",
     "Content-type: text/html\nSet-Cookie:a=b c;secure\n\n"},
    {"expanded value", "<vyxcookie name=\"n#1+1#\" value=#3*3#>",
     "Content-type: text/html\nSet-Cookie:n2=9\n\n"},
    {"expiry as written", "<vyxcookie name=a value=b expires=Monday>",
     "Content-type: text/html\nSet-Cookie:a=b;expires=Monday\n\n"},
    {"never expires", "<vyxcookie name=a value=b expires=NEVER>",
     "Content-type: text/html\nSet-Cookie:a=b;expires=Fri, 31-Dec-9999 23:59:59 GMT\n\n"},
    {"same name twice: two lines, the table holds the second",
     "<vyxcookie name=a value=1><vyxcookie name=A value=2><vyxif #cookie.a = 2#>second</vyxif>",
     "Content-type: text/html\nSet-Cookie:a=1\nSet-Cookie:A=2\n\nsecond"},
    {"cookie without value stops the template", "a<vyxcookie name=x>b", "Content-type: text/html\n\na"},
    {"cookie without name stops the template", "a<vyxcookie value=x>b", "Content-type: text/html\n\na"},
    {"attribute without = stops the template", "a<vyxcookie name x>b", "Content-type: text/html\n\na"},
    {"location alone, cookies dropped, rest of the level not run",
     "<vyxcookie name=a value=b>a<vyxlocation URL=\"http://h/p?q=1\">after", "Location:http://h/p?q=1\n\na"},
    {"location from an expression in quotes", "<vyxlocation url=\"http://h/#2*2#\">",
     "Location:http://h/4\n\n"},
    {"an unquoted expression is not the URL", "<vyxlocation URL=#1+1#>", "Location:#\n\n"},
    {"location without URL stops", "a<vyxlocation href=\"x\">b", "Content-type: text/html\n\na"},
    {"later location replaces the earlier",
     "<vyxif 1><vyxlocation URL=\"http://one\"></vyxif><vyxlocation URL=\"http://two\">",
     "Location:http://two\n\n"},
    {"line break in a URL stops", "a<vyxlocation URL=\"http://h/\nSet-Cookie:x=1\">b",
     "Content-type: text/html\n\na"},
    {"line break in a cookie stops", "a<vyxcookie name=a value=\"v\r\nLocation:http://evil\">b",
     "Content-type: text/html\n\na"},
};

TEST_F(HeaderTagsTest, RepliesTable) {
  for (const ReplyCase& c : kReplies) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_of(c.templ), c.reply);
  }
}

// The expected messages are whole log lines with their line end, so a match also fixes the tag
// name they close with.
constexpr const char* kLineBreakInLocation =
    "Error: A header value holds a line break or NUL, refused in VyxLocation\n";
constexpr const char* kLineBreakInCookie =
    "Error: A header value holds a line break or NUL, refused in VyxCookie\n";
constexpr const char* kSeparatorInCookie =
    "Error: A cookie name or value holds a ';', refused in VyxCookie\n";
constexpr const char* kSeparatorInExpiry =
    "Error: A cookie expiry from outside holds a ';', refused in VyxCookie\n";

// A value from the client that would end a header line, or start a cookie attribute, fails the tag.
struct RefusalCase {
  const char* name;
  // The tag stands between "a" and "b", so a reply body of just "a" proves that it failed.
  const char* templ;  // reads the client's value as url.u
  const char* value;
  const char* log_line;
};

// The expiry rows take different routes. "1\r\nSet-Cookie:x=1" is no whole number, stays as
// written and meets the line break check, while "1;Domain=.example.com" is flagged by its ';'
// during expansion. In the row with ";path=/" it is the client's ';' that counts, not the
// template's.
const RefusalCase kRefusals[] = {
    {"CR LF in a URL", "a<vyxlocation URL=\"http://h/#url.u#\">b", "v\r\nSet-Cookie:x=1",
     kLineBreakInLocation},
    {"LF in a URL", "a<vyxlocation URL=\"http://h/#url.u#\">b", "v\nLocation:http://evil",
     kLineBreakInLocation},
    {"CR in a URL", "a<vyxlocation URL=\"http://h/#url.u#\">b", "v\rx", kLineBreakInLocation},
    {"CR LF in a cookie value", "a<vyxcookie name=c value=#url.u#>b", "v\r\nSet-Cookie:x=1",
     kLineBreakInCookie},
    {"LF in a cookie value", "a<vyxcookie name=c value=#url.u#>b", "v\nLocation:http://evil",
     kLineBreakInCookie},
    {"CR in a cookie value", "a<vyxcookie name=c value=#url.u#>b", "v\rx", kLineBreakInCookie},
    {"LF in a cookie name", "a<vyxcookie name=#url.u# value=v>b", "n\nLocation:http://evil",
     kLineBreakInCookie},
    {"; in a cookie value", "a<vyxcookie name=c value=#url.u#>b", "a;Domain=.example.com",
     kSeparatorInCookie},
    {"; in a cookie name", "a<vyxcookie name=#url.u# value=v>b", "a;Domain=.example.com", kSeparatorInCookie},
    {"; alone as the value", "a<vyxcookie name=c value=#url.u#>b", ";", kSeparatorInCookie},
    {"; in an expiry", "a<vyxcookie name=c value=v expires=#url.u#>b", "1;Domain=.example.com",
     kSeparatorInExpiry},
    {"; in an expiry beside template text", "a<vyxcookie name=c value=v expires=\"Never#url.u#;path=/\">b",
     ";Domain=.example.com", kSeparatorInExpiry},
    {"CR LF in an expiry", "a<vyxcookie name=c value=v expires=#url.u#>b", "1\r\nSet-Cookie:x=1",
     kLineBreakInCookie},
};

TEST_F(HeaderTagsTest, ValuesThatWouldBreakAHeaderFailTheTag) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // Rows share messages, so the search starts where the log ended before this row; otherwise an
    // earlier row's line would satisfy it.
    const std::size_t logged = h.log().size();
    RelayRequest request;
    request.url_var("u", c.value);
    EXPECT_EQ(reply_of(c.templ, request), "Content-type: text/html\n\na");
    EXPECT_NE(h.log().find(c.log_line, logged), std::string::npos) << h.log().substr(logged);
  }
  // Built with its length, since the literal alone would end at the NUL and test only "a".
  EXPECT_FALSE(is_header_safe(std::string("a\0b", 3)));
  // The ';' is no matter for is_header_safe; cookies have their own check for it.
  EXPECT_TRUE(is_header_safe("a b;c=d"));
  // A URL may hold a ';'.
  RelayRequest request;
  request.url_var("u", "p;q=1");
  EXPECT_EQ(reply_of("<vyxlocation URL=\"http://h/#url.u#\">", request), "Location:http://h/p;q=1\n\n");
  // The template's own attributes after an expiry stay as written, beside a value from outside.
  request.url_var("d", "Thu, 01-Jan-2037 00:00:00 GMT");
  // The date is neither a whole number nor one of the known words, so it passes unchanged, and the
  // only ';' lies outside the text that came from the client.
  EXPECT_EQ(reply_of("<vyxcookie name=c value=v expires=\"#url.d#;path=/\">", request),
            "Content-type: text/html\nSet-Cookie:c=v;expires=Thu, 01-Jan-2037 00:00:00 GMT;path=/\n\n");
}

TEST_F(HeaderTagsTest, LogLines) {
  reply_of("<vyxcookie name=a value=b><vyxlocation URL=\"http://h\">");
  const std::string log = h.log();
  EXPECT_NE(log.find("Meet VyxCookie\n"), std::string::npos);
  // The header line's own line end is dropped before logging, so exactly one follows "a=b".
  EXPECT_NE(log.find("Cookie Statement: Set-Cookie:a=b\n"), std::string::npos);
  EXPECT_NE(log.find("Meet VyxLocation\n"), std::string::npos);
  EXPECT_NE(log.find("URL=http://h\n"), std::string::npos);
}

// Fills the table with c0, c1 and so on, so that c7 sits in slot 7. "C7" must then find that slot
// in spite of its case and leave the count alone, while "new" finds no room.
TEST(CookieTable, FullTableRefusesANewNameButUpdatesAKnownOne) {
  RequestContext ctx;
  // ASSERT, because the checks below mean nothing unless the table is really full.
  for (int i = 0; i < kMaxCookies; ++i) ASSERT_EQ(put_request_cookie(ctx, "c" + std::to_string(i), "v"), 1);
  EXPECT_EQ(put_request_cookie(ctx, "new", "v"), 0);
  EXPECT_EQ(put_request_cookie(ctx, "C7", "w"), 1);
  EXPECT_EQ(ctx.channel.cookie_count, kMaxCookies);
  EXPECT_EQ(ctx.channel.cookies[7].value, "w");
}

// Fixes the present at noon on Saturday, 31 January 2026, a month's last day, so that even one day
// forward has to carry into the next month.
class CookieExpiry : public ::testing::Test {
 protected:
  // The expiry moves the local date but prints GMT; with the zone set to UTC both are the same and
  // the hour stays 12:00. The variable stays set for the rest of the process.
  CookieExpiry() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm tm{};
    // The tm fields count years from 1900 and months from 0, so 0 is January.
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_hour = 12;
    now = ::timegm(&tm);
  }
  std::time_t now;
};

// Shows how a day outside the month is normalised. "+30" makes 61 January, which is 30 days past
// January's end and, with 28 days in February 2026, 2 March. "-31" makes day 0 of January, which
// is 31 December 2025.
TEST_F(CookieExpiry, Dates) {
  struct Case {
    const char* expiry;
    int result;
    const char* date;
  } cases[] = {
      {"0", 1, "Sat, 31-Jan-2026 12:00:00 GMT"},
      {"1", 1, "Sun, 01-Feb-2026 12:00:00 GMT"},  // the day overflow goes into the next month
      {"+30", 1, "Mon, 02-Mar-2026 12:00:00 GMT"},
      {"-31", 1, "Wed, 31-Dec-2025 12:00:00 GMT"},
      {"now", 1, "Fri, 30-Jan-2026 12:00:00 GMT"},
      {"Never", 1, "Fri, 31-Dec-9999 23:59:59 GMT"},
      {"2147483647", 1, "Fri, 31-Dec-9999 23:59:59 GMT"},  // beyond year 9999: the far end
      {"Tuesday", 1, "Tuesday"},
      {"1.5", 1, "1.5"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiry);
    std::string text = c.expiry;
    // Unknown and empty texts also return 1: staying as written counts as success.
    EXPECT_EQ(cookie_expiry_date_at(now, text), c.result);
    EXPECT_EQ(text, c.date);
  }
  // The lowest 32-bit number is answered by the early range check in days_from, so it never enters
  // the date arithmetic.
  std::string far_past = "-2147483648";
  cookie_expiry_date_at(now, far_past);  // expired either way; never a crash
}

}  // namespace
}  // namespace vyx
