/*
 * Checks how an announced length is judged and how a body becomes form variables and uploads. A
 * body is put in a memory-backed descriptor, read through BodyInput and handed by the form reader
 * to a RecordingSink, whose events are compared with the expected ones. Form cases are repeated
 * with several piece sizes, because the readers carry undecided bytes from one read to the next
 * and the result must not depend on where a read ends. Low bounds on the sink bring about the
 * refusals.
 */
#include "programs/relay_form.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace vyx::relay {
namespace {

// Standard input holding `bytes`, read from its start.
UniqueFd input_of(const std::string& bytes) {
  // Any failure gives an empty descriptor, which the callers' ASSERT_TRUE catches. Writing leaves
  // the offset at the end, so without the seek back the first read would find no bytes.
  UniqueFd fd(::memfd_create("body", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

TEST(RelayBody, OnlyDigitsAreALength) {
  const std::uint64_t limit = body_limit(false);
  const struct {
    std::string text;
    LengthKind kind;
    std::uint64_t bytes;
  } cases[] = {
      {"", LengthKind::kNone, 0},
      {"0", LengthKind::kLength, 0},
      {"007", LengthKind::kLength, 7},
      {std::to_string(limit), LengthKind::kLength, limit},
      {std::to_string(limit + 1), LengthKind::kTooLarge, 0},
      {"2000000000", LengthKind::kTooLarge, 0},
      {"99999999999999999999999", LengthKind::kTooLarge, 0},  // beyond 64 bits
      {"100abc", LengthKind::kNotALength, 0},
      {"100 ", LengthKind::kNotALength, 0},
      {" 100", LengthKind::kNotALength, 0},
      {"1\r\n", LengthKind::kNotALength, 0},
      {"-3", LengthKind::kNotALength, 0},
      {"+3", LengthKind::kNotALength, 0},
      {"0x10", LengthKind::kNotALength, 0},
      {"abc", LengthKind::kNotALength, 0},
  };
  for (const auto& c : cases) {
    const Announced announced = read_content_length(c.text, limit);
    EXPECT_EQ(announced.kind, c.kind) << c.text;
    // A refused length may still leave its number in bytes: limit + 1 is parsed before it is
    // compared with the limit. The table's 0 is therefore not checked for the other kinds.
    if (c.kind == LengthKind::kLength) {
      EXPECT_EQ(announced.bytes, c.bytes) << c.text;
    }
  }
}

TEST(RelayBody, TheAnnouncedLengthIsReadInPiecesAndNoFurther) {
  const std::string big(300000, 'x');
  const struct {
    std::uint64_t length;
    std::string input;
    bool whole;
    std::string text;
    off_t left;  // input bytes left unread
  } cases[] = {
      {0, "a=1", true, "", 3},         {3, "a=1&b=2", true, "a=1", 4},
      {big.size(), big, true, big, 0}, {10, "a=1", false, "a=1", 0},  // the client went before sending it all
      {1, "", false, "", 0},
  };
  for (const auto& c : cases) {
    const UniqueFd in = input_of(c.input);
    ASSERT_TRUE(in);
    BodyInput body(in.get(), c.length);
    std::string text;
    std::size_t reads = 0;
    while (body.read_more(text)) ++reads;
    EXPECT_EQ(text, c.text) << c.length;
    EXPECT_EQ(body.cut_short(), !c.whole) << c.length;
    EXPECT_EQ(body.received(), c.text.size()) << c.length;
    // For 300000 bytes the shift gives 4, and pieces of 65536 need at least five reads. It is only
    // a lower bound, as a read may return less than was asked.
    EXPECT_GE(reads, c.text.size() >> 16) << c.length;  // never more than a piece at once
    // The descriptor's offset shows what was really consumed: with length 3 and the 7 bytes
    // "a=1&b=2", it stands at 3 and 4 are left.
    EXPECT_EQ(static_cast<off_t>(c.input.size()) - ::lseek(in.get(), 0, SEEK_CUR), c.left) << c.length;
  }
}

// Writes down what the form reader gives, one line each.
class RecordingSink : public FormSink {
 public:
  explicit RecordingSink(std::size_t holdable = std::numeric_limits<std::size_t>::max(),
                         std::size_t upload_bytes = std::numeric_limits<std::size_t>::max())
      : holdable_(holdable), upload_bytes_(upload_bytes) {}

  // The reader passes a variable on as var_begin, var_bytes, var_value and var_end, none of them
  // overridden here. The expected "var" events rely on FormSink joining those calls into this one.
  Sent form_var(std::string_view name, std::string_view text) override {
    events.push_back("var " + std::string(name) + "=" + std::string(text));
    return Sent::kOk;
  }
  Sent upload_begin(std::string_view field, std::string_view client_file) override {
    events.push_back("upload " + std::string(field) + "=" + std::string(client_file) + ":");
    return Sent::kOk;
  }
  Sent upload_content(std::string_view bytes) override {
    // upload_bytes_ is what may still come, counted down over all uploads. A piece that does not
    // fit is refused whole and leaves no trace in the events.
    if (bytes.size() > upload_bytes_) return Sent::kTooLarge;
    upload_bytes_ -= bytes.size();
    // Content extends the entry upload_begin() made, so that call must come first, with no other
    // event in between.
    events.back() += bytes;
    return Sent::kOk;
  }
  Sent upload_end() override {
    events.back() += "|end";
    return Sent::kOk;
  }
  std::size_t holdable() const override { return holdable_; }

  std::vector<std::string> events;

 private:
  std::size_t holdable_, upload_bytes_;
};

struct FormCase {
  const char* name;
  std::string body;
  FormRead read;
  std::vector<std::string> events;
  std::uint64_t length = std::numeric_limits<std::uint64_t>::max();  // max: the body's own
};

// Each case read in pieces of 1, 2, 3, 5 and 64 KiB bytes: a piece may end anywhere, in a delimiter too.
// events_vary: how much content went before the sink refused depends on the pieces.
void read_in_pieces(const FormCase& c, bool multipart, std::size_t holdable = SIZE_MAX,
                    std::size_t upload_bytes = SIZE_MAX, bool events_vary = false) {
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{1} << 16}) {
    // Reading moves the offset and fills the sink, so each piece size needs a fresh descriptor,
    // BodyInput and sink.
    const UniqueFd in = input_of(c.body);
    ASSERT_TRUE(in);
    BodyInput body(in.get(), c.length == std::numeric_limits<std::uint64_t>::max() ? c.body.size() : c.length,
                   piece);
    RecordingSink sink(holdable, upload_bytes);
    const FormRead read = multipart ? read_multipart(body, "XyZ", sink) : read_urlencoded(body, sink);
    EXPECT_EQ(read, c.read) << c.name << ", pieces of " << piece;
    if (!events_vary) {
      EXPECT_EQ(sink.events, c.events) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(RelayForm, AUrlEncodedBodyGoesOnPairByPair) {
  // An escape split between reads is held until it can be judged: in "x%0Ay", read byte by byte,
  // "%" and "%0" wait and "%0A" becomes a line break. In "c=%4&" the separator settles that no
  // digit follows, so "%4" stays as text; at the end of the body the last read does the same. In
  // the cut case b has begun but never gets its var_end, so only a is recorded.
  const FormCase cases[] = {
      {"pairs",
       "name=Ada+Lovelace&note=x%0Ay&&flag&=v",
       FormRead::kWhole,
       {"var name=Ada Lovelace", "var note=x\ny", "var flag=", "var =v"}},
      // A '%' without two hex digits stays, wherever the body's pieces cut it.
      {"escapes that are none",
       "a%=b%&c=%4&d=%zz&e+%41=%4",
       FormRead::kWhole,
       {"var a%=b%", "var c=%4", "var d=%zz", "var e A=%4"}},
      {"empty", "", FormRead::kWhole, {}},
      {"only separators", "&&&", FormRead::kWhole, {}},
      {"cut short", "a=1&b=2", FormRead::kCut, {"var a=1"}, 20},
  };
  for (const FormCase& c : cases) read_in_pieces(c, false);
}

TEST(RelayForm, AMultipartBodyGivesFieldsAndUploadsAsTheyArrive) {
  // Content with what begins a delimiter but is none, and a NUL.
  const char content[] = "line\r\n--Xy\r\n--XyX\r\n-XyZ\r\r\n--\0end\r";
  // The explicit size keeps the NUL inside the content and leaves out the one ending the literal.
  // The final "\r" meets the delimiter's own "\r\n", so the reader must give back exactly one "\r"
  // of the two.
  const std::string file(content, sizeof content - 1);
  // The line break and delimiter "\r\n--XyZ" take 7 bytes, so up to 6 are held back while no match
  // is found. Of the 12 bytes "abcdefghijkl" the first 6 therefore reach the sink before the body
  // ends. A body without a delimiter, or ending inside a field, is still kWhole as long as its
  // announced length arrived; the last case announces 1000 bytes and so gives kCut, after a has
  // been recorded.
  const FormCase cases[] = {
      {"a field, a file and an empty file field",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nQ3\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=doc; filename=\"r.txt\"\r\nContent-Type: "
       "text/plain\r\n\r\n" +
           file +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"none\"; filename=\"\"\r\n\r\nskipped\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"last\"\r\n\r\n\r\n--XyZ--\r\nepilogue",
       FormRead::kWhole,
       {"var title=Q3", "upload doc=r.txt:" + file + "|end", "var last="}},
      {"a part without headers", "--XyZ\r\n\r\nvalue\r\n--XyZ--", FormRead::kWhole, {"var =value"}},
      {"no delimiter at all", "just text", FormRead::kWhole, {}},
      {"a field the body ends inside is dropped",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=b\r\n\r\n2 and no end",
       FormRead::kWhole,
       {"var a=1"}},
      {"an upload the body ends inside",
       "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nabcdefghijkl",
       FormRead::kUploadCut,
       {"upload f=x:abcdef"}},  // what could begin a delimiter is held back
      {"a body cut short",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--",
       FormRead::kCut,
       {"var a=1"},
       1000},
  };
  for (const FormCase& c : cases) read_in_pieces(c, true);
}

TEST(RelayForm, WhatTheSinkCannotTakeStopsTheForm) {
  const std::string field =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(100, 'v') + "\r\n--XyZ--";
  // The headers end at offset 40 of the window, within 90, so they pass and the 100-byte text is
  // what goes over the bound. The reader does not measure a field's text itself: the refusal has
  // to come from the sink.
  read_in_pieces({"a field past what may be held", field, FormRead::kTooLarge, {}}, true, 90);
  // Headers are held too, within the same bound.
  read_in_pieces({"headers past what may be held",
                  "--XyZ\r\nContent-Disposition: form-data; name=a" + std::string(100, ' ') + "\r\n\r\nv",
                  FormRead::kTooLarge,
                  {}},
                 true, 90);
  read_in_pieces({"a field within it", field, FormRead::kWhole, {"var a=" + std::string(100, 'v')}}, true,
                 200);
  // With the largest piece, 1994 of the 2000 bytes are offered at once and refused against the
  // allowance of 1000; with single bytes, 1000 go through first. Only the outcome is the same for
  // all sizes, so the events are not compared.
  read_in_pieces(
      {"an upload past the uploads",
       "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" + std::string(2000, 'u'),
       FormRead::kTooLarge,
       {}},
      true, SIZE_MAX, 1000, true);
}

}  // namespace
}  // namespace vyx::relay
