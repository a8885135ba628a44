// ReplyChannel: the decoded request of one connection (CGI values, variables, cookies, uploads) and its reply
// path, which gathers small writes into "__Body" packet pairs or holds output in chunks until it is replayed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/request_table.h"

namespace vyx {

constexpr int kMaxRequestVars = 512;
constexpr int kMaxCookies = 256;
constexpr int kMaxUploads = 64;
constexpr std::size_t kSendBufferSize = 1024;  // holds at most 1023 characters
constexpr std::size_t kChunkSize = 1023;
// Held output beyond this is dropped and marked, so that one request cannot exhaust the memory.
constexpr std::size_t kHeldOutputLimit = 64u * 1024 * 1024;

struct NameValue {
  std::optional<std::string> name;  // nullopt: not sent by the client
  std::optional<std::string> value;
};

struct UploadEntry {
  std::optional<std::string> field;        // the form field name
  std::optional<std::string> client_file;  // the client's file name, also the form value of the field
  std::optional<std::string> temp_path;    // logical name of the temporary file holding the content
};

// The server's files of a request's uploads (native paths), by upload index. They belong to the request until
// it hands them to its template: a request that ends without running one leaves none of them behind.
class UploadFiles {
 public:
  UploadFiles() = default;
  ~UploadFiles() { remove_unless_kept(); }
  UploadFiles(const UploadFiles&) = delete;
  UploadFiles& operator=(const UploadFiles&) = delete;

  // The file of upload `index`; an earlier file of that index is removed, as nothing could reach it any more.
  void add(int index, std::string path);
  // Removes the file of upload `index`, when it has one.
  void remove(int index);
  void remove_all();
  // The template runs: from now on its files stay, for the template to move or read later.
  void keep() { kept_ = true; }
  void remove_unless_kept() {
    if (!kept_) remove_all();
  }

 private:
  std::vector<std::pair<int, std::string>> files_;
  bool kept_ = false;
};

// One piece of held output: up to 1023 characters, NUL-terminated. Only the characters in use are written:
// a new piece is not cleared first.
struct OutputChunk {
  OutputChunk() { text[0] = '\0'; }
  int32_t used = 0;
  std::array<char, kChunkSize + 1> text;
  std::string_view view() const { return {text.data(), static_cast<std::size_t>(used)}; }
};

// Entries of the request's tables taken at a time: a page stays below 1 KB, the size the allocator keeps
// per thread for quick reuse, so the first variable of a request costs no trip to the shared heap.
constexpr std::size_t kEntriesPerPage = 8;
static_assert(kEntriesPerPage * sizeof(NameValue) <= 1024 && kEntriesPerPage * sizeof(UploadEntry) <= 1024);

// The connection a reply goes out on; owned and closed by the worker, not by the channel.
struct ReplyTransport {
  int fd = -1;
  uint8_t is_socket = 0;  // 1: TCP connection; 0: the message-mode pipe
};

class ReplyChannel {
 public:
  ReplyChannel() = default;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // ---- reply state set by others
  int32_t buffering = 0;    // non-zero: writes are held in chunks
  int32_t header_sent = 0;  // the Content-type header has gone out
  ReplyTransport transport;

  // ---- CGI values by wire type; nullopt when not received
  std::optional<std::string> server_software;   // 1
  std::optional<std::string> server_name;       // 2
  int32_t server_port = 0;                      // 3
  std::optional<std::string> request_protocal;  // 4
  std::optional<std::string> request_method;    // 7
  std::optional<std::string> query_string;      // 11
  std::optional<std::string> referer;           // 12
  std::optional<std::string> remote_host;       // 14
  std::optional<std::string> remote_addr;       // 15
  std::optional<std::string> remote_user;       // 24
  std::optional<std::string> remote_ident;      // 25
  std::optional<std::string> content_type;      // 20
  std::optional<std::string> http_user_agent;   // 21
  std::optional<std::string> http_from;         // 23
  // Types 5, 6, 8, 9, 10, 13, 16, 17, 18, 19 and 22: kept, never read.
  std::array<std::optional<std::string>, 11> unnamed_slots;
  int32_t content_length = 0;  // 40

  // ---- variables: URL ones at 0 .. url_count - 1, form ones after them up to var_count - 1
  RequestTable<NameValue, kMaxRequestVars, kEntriesPerPage> vars;
  RequestTable<NameValue, kMaxCookies, kEntriesPerPage> cookies;
  RequestTable<UploadEntry, kMaxUploads, kEntriesPerPage> uploads;
  int32_t url_count = 0;
  int32_t var_count = 0;
  int32_t cookie_count = 0;
  int32_t upload_count = 0;
  UploadFiles upload_files;

  // The text slot of a CGI wire type (1 to 25 but 3); nullptr for any other type.
  std::optional<std::string>* cgi_text_slot(int type);

  // ---- lookups, names compared ignoring case; a value that was not sent reads as the empty text
  // One of the fifteen CGI names; nullopt for any other name.
  std::optional<std::string> get_cgi_variable(std::string_view name) const;
  // Whether get_cgi_variable answers that name.
  static bool is_cgi_name(std::string_view name);
  // The first URL variable of that name.
  std::optional<std::string> get_url_variable(std::string_view name) const;
  // The first form variable of that name, else the client file name of the first upload of that field.
  std::optional<std::string> get_form_variable(std::string_view name) const;
  // A form or URL variable of that name exists; one pair of enclosing '#' marks is removed first.
  bool request_variable_exists(std::string_view name) const;

  // ---- the reply
  // The single write path; the text ends at its first NUL. A null text writes nothing.
  void reply_write(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (buffering == 0) {
      send_coalesced(text);  // a transport failure shows again on the next write; nothing to do here
    } else if (tail_ != nullptr && text.size() <= kChunkSize - static_cast<std::size_t>(tail_->used) &&
               text.size() <= kHeldOutputLimit - held_chars_) {
      add_to_tail(text);  // the common case: the text fits the last piece
    } else {
      hold(text);
    }
  }
  void reply_write(const char* text);
  // Writes the text HTML-escaped: the echo blocks show client names and values, cookies, CGI values and
  // statements with their values, none of which may become markup.
  void reply_write_escaped(std::string_view text);
  void write_content_type_header(int end_header);
  void write_html_end();
  // Writes the text of every chunk held so far, head to tail; the chunks stay. Always 1.
  int replay_output_chunks();
  // Sends what the send buffer holds as a "__Body" pair, then "__EndReply". The request is over: upload files
  // that no template was given are removed first, so they are gone when the relay sees the end.
  void end_reply();
  void echo_cgi_variables();
  void echo_form_variables();
  void echo_cookie_variables();

  int32_t send_used() const { return send_used_; }
  std::string_view send_buffer() const { return {send_buf_.data(), static_cast<std::size_t>(send_used_)}; }
  const std::deque<OutputChunk>& chunks() const;
  // Held output reached kHeldOutputLimit and later text was dropped.
  bool held_output_overflowed() const { return held_overflow_; }

 private:
  int send_coalesced(std::string_view text);
  int send_body(std::string_view text);
  // The packets that went out whole.
  std::size_t send_packets(std::span<const std::string_view> texts);
  std::size_t replay_unheld(std::size_t count, std::size_t last_used);
  std::string_view chunk_text(std::size_t i, std::size_t count, std::size_t last_used) const;
  void hold(std::string_view text);
  void add_to_tail(std::string_view text) {
    if (!text.empty()) std::memcpy(tail_->text.data() + tail_->used, text.data(), text.size());
    tail_->used += static_cast<int32_t>(text.size());
    tail_->text[static_cast<std::size_t>(tail_->used)] = '\0';
    held_chars_ += text.size();
  }
  template <class Table>
  void echo_pairs(const Table& entries, int32_t count);

  int32_t send_used_ = 0;
  std::array<char, kSendBufferSize> send_buf_;  // only the first send_used_ characters are ever read
  // A deque never moves its elements, so appending copies nothing already held. Made by the first held
  // text: an empty deque already allocates, and most requests hold nothing.
  std::optional<std::deque<OutputChunk>> chunks_;
  OutputChunk* tail_ = nullptr;  // the last chunk, which stays in place while later ones are added
  std::size_t held_chars_ = 0;
  bool held_overflow_ = false;
};

}  // namespace vyx
