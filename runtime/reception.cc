#include "runtime/reception.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/error_text.h"
#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "runtime/log.h"
#include "runtime/packet.h"
#include "runtime/preset.h"
#include "runtime/reply_channel.h"
#include "runtime/strings.h"
#include "runtime/temp_name.h"

namespace vyx {
namespace {

// Type ranges of the value packets.
constexpr int kFirstVariableType = 50;
constexpr int kFirstCookieType = 5000;
constexpr int kFirstUploadType = 10000;

// Receives one packet within the deadline and no longer than what the budget has left. A packet of the
// request itself is charged to the budget; upload content (charged = false) only has to fit while it is
// held, as it goes on to a file. The text is valid until the next packet: it lies in the receiver's buffer
// or, without a receiver, in held.
int receive_packet(ReplyChannel& channel, ReceptionBudget& budget, std::string_view& text, std::string& held,
                   bool charged) {
  const ReceiveBounds bounds{budget.value_bytes, budget.deadline};
  int n;
  if (budget.packets != nullptr) {
    n = budget.packets->receive_view(text, bounds);
  } else {
    n = receive_packet_within(channel.transport.fd, channel.transport.is_socket != 0, held, bounds);
    text = held;
  }
  if (n == kPacketOverLimit) {
    log_writef(budget.thread_id, LOG_ERROR,
               "Error: The request's values pass %zu bytes, the request is refused\n", budget.value_limit);
    return -1;
  }
  if (n > 0 && charged) budget.value_bytes -= static_cast<std::size_t>(n);
  return n;
}

// A number of the request: the general reader, with a short cut for what nearly every packet sends (a type,
// a count or a port of a few plain digits, which cannot pass 32 bits).
std::optional<int32_t> read_packet_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return read_leading_int32(text);
  int32_t n = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return read_leading_int32(text);
    n = n * 10 + (c - '0');
  }
  return n;
}

// Stores a count (types 41 to 44); refused when negative or above its table's capacity.
bool store_count(int32_t& field, std::string_view value, int capacity) {
  const std::optional<int32_t> n = read_packet_number(value);
  if (!n) return true;  // no number: the field stays as it was
  if (*n < 0 || *n > capacity) return false;
  field = *n;
  return true;
}

bool store_pair(NameValue& pair, bool is_value, std::string_view text) {
  (is_value ? pair.value : pair.name).emplace(text);
  return true;
}

// Charges a packet's content to the request's uploads; false, with the log line, when it passes their limit.
bool charge_upload(ReceptionBudget& budget, std::size_t content) {
  if (content <= budget.upload_bytes) {
    budget.upload_bytes -= content;
    return true;
  }
  log_writef(budget.thread_id, LOG_ERROR,
             "Error: The request's uploads pass %zu bytes, the request is refused\n", budget.upload_limit);
  return false;
}

// A write of an upload's file that the disk refused: the request is refused with it.
void log_upload_failure(int thread_id, const std::string& native, int error) {
  log_writef(thread_id, LOG_ERROR,
             "Error: An upload could not be written to %s (%s), the request is refused\n", native.c_str(),
             error_text(error).c_str());
}

// A field sent twice keeps its last file. The relay numbers every part, so the earlier uploads of the field
// are found by its name: their files go, and their entries, so that the template sees only the last one.
void drop_earlier_uploads_of_field(ReplyChannel& channel, int last) {
  const std::optional<std::string>& field = channel.uploads[static_cast<std::size_t>(last)].field;
  if (!field) return;
  const auto& uploads = std::as_const(channel.uploads);  // reads make no pages
  for (int k = 0; k < kMaxUploads; ++k) {
    const UploadEntry& earlier = uploads[static_cast<std::size_t>(k)];
    if (k == last || !earlier.temp_path || !earlier.field || !equals_nocase(*earlier.field, *field)) continue;
    channel.upload_files.remove(k);
    channel.uploads[static_cast<std::size_t>(k)] = UploadEntry{};
  }
}

// A value that holds a NUL byte would be cut wherever it is used as text: the request is refused.
bool holds_nul(std::string_view packet, int thread_id) {
  if (packet.find('\0') == std::string_view::npos) return false;
  log_write(thread_id, LOG_ERROR, "Error: A value of the request holds a NUL byte, the request is refused\n");
  return true;
}

}  // namespace

ReceptionBudget::ReceptionBudget(const ReceptionLimits& limits, int thread_id_)
    : deadline(std::chrono::steady_clock::now() + limits.time),
      value_bytes(limits.value_bytes),
      value_limit(limits.value_bytes),
      upload_bytes(limits.upload_bytes),
      upload_limit(limits.upload_bytes),
      thread_id(thread_id_) {}

int store_request_value(int type, std::string_view value, ReplyChannel& channel, ReceptionBudget& budget) {
  if (type <= 0) return 0;
  if (type == 3 || type == 40) {
    if (const std::optional<int32_t> n = read_packet_number(value))
      (type == 3 ? channel.server_port : channel.content_length) = *n;
    return 1;
  }
  if (std::optional<std::string>* slot = channel.cgi_text_slot(type)) {
    slot->emplace(value);
    return 1;
  }
  switch (type) {
    case 41:
      return store_count(channel.url_count, value, kMaxRequestVars) ? 1 : 0;
    case 42:
      return store_count(channel.var_count, value, kMaxRequestVars) ? 1 : 0;
    case 43:
      return store_count(channel.cookie_count, value, kMaxCookies) ? 1 : 0;
    case 44:
      return store_count(channel.upload_count, value, kMaxUploads) ? 1 : 0;
    default:
      break;
  }
  if (type < kFirstVariableType) return 0;  // 26 to 39 and 45 to 49
  if (type < kFirstCookieType) {
    const int k = (type - kFirstVariableType) / 2;
    if (k >= kMaxRequestVars) return 0;
    return store_pair(channel.vars[k], (type - kFirstVariableType) % 2 == 1, value) ? 1 : 0;
  }
  if (type < kFirstUploadType) {
    const int k = (type - kFirstCookieType) / 2;
    if (k >= kMaxCookies) return 0;
    return store_pair(channel.cookies[k], (type - kFirstCookieType) % 2 == 1, value) ? 1 : 0;
  }
  const int k = (type - kFirstUploadType) / 2;
  if (k >= kMaxUploads) return 0;
  UploadEntry& upload = channel.uploads[k];
  if ((type - kFirstUploadType) % 2 == 0) {
    upload.field.emplace(value);
    return 1;
  }
  upload.client_file.emplace(value);
  std::string temp_path;
  if (!receive_upload_content(k, temp_path, channel, budget)) return 0;
  upload.temp_path = std::move(temp_path);
  drop_earlier_uploads_of_field(channel, k);
  return 1;
}

int receive_upload_content(int index, std::string& temp_path, ReplyChannel& channel,
                           ReceptionBudget& budget) {
  std::string logical, physical;
  if (!get_temp_file_name(logical, physical)) {
    log_write(budget.thread_id, LOG_ERROR,
              "Error: No temporary file for an upload, the request is refused\n");
    return 0;
  }
  const std::string native = native_path(physical);
  // The file is the request's from now on: whatever ends the request before its template runs (a limit, a
  // deadline, a failure) removes it with the rest.
  channel.upload_files.add(index, native);
  UniqueFd file(::open(native.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  bool complete = file.valid();
  bool written = complete;
  std::string held;
  std::string_view packet;
  while (complete) {
    if (receive_packet(channel, budget, packet, held, false) < 0) {
      complete = false;
      break;
    }
    if (packet.empty() || packet[0] == '\0') break;
    const std::string_view content = packet.substr(1);
    complete = charge_upload(budget, content.size()) && (written = write_file_bytes(file.get(), content));
  }
  // A full disk may show only at the close.
  if (complete && close_file_fd(file.release()) != 0) complete = written = false;
  if (!written) log_upload_failure(budget.thread_id, native, errno);
  if (!complete) {
    // A partial upload is no upload: leave nothing behind that a template could mistake for it.
    channel.upload_files.remove(index);
    return 0;
  }
  temp_path = std::move(logical);
  return 1;
}

namespace {

int receive_request_values(ReplyChannel& channel, const ReceptionLimits& limits, int thread_id) {
  ReceptionBudget budget(limits, thread_id);
  PacketReceiver packets(channel.transport.fd, channel.transport.is_socket != 0);
  budget.packets = &packets;
  std::string held;  // unused: the receiver holds each packet's text
  std::string_view packet;
  if (receive_packet(channel, budget, packet, held, true) < 0 || packet != "__BeginCGI") return 0;
  for (;;) {
    if (receive_packet(channel, budget, packet, held, true) < 0) return 0;
    if (packet == "__EndCGI") break;
    if (holds_nul(packet, thread_id)) return 0;
    const std::size_t semicolon = packet.find(';');
    if (semicolon == std::string_view::npos) return 0;
    const std::optional<int32_t> type = read_packet_number(packet.substr(0, semicolon));
    if (!type) return 0;
    // An upload's content packets come next, on the same receiver: the value is stored before they are read.
    if (!store_request_value(*type, packet.substr(semicolon + 1), channel, budget)) return 0;
  }
  // Counts and pairs may come in any order, so they are reconciled only now.
  if (channel.url_count > channel.var_count) channel.url_count = channel.var_count;
  const std::optional<std::string>& addr = channel.remote_addr;
  return merge_preset_variables(addr ? std::string_view(*addr) : std::string_view(), channel);
}

}  // namespace

int receive_request(ReplyChannel& channel, const ReceptionLimits& limits, int thread_id) {
  if (receive_request_values(channel, limits, thread_id)) return 1;
  // No template will run for this request: the files it sent so far would only fill the disk.
  channel.upload_files.remove_all();
  return 0;
}

}  // namespace vyx
