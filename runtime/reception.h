// Request reception: reads one request from the relay ("__BeginCGI", value packets "type;value" with upload
// content after each uploaded file's name, "__EndCGI") into the request's ReplyChannel, then merges the
// presets. A request must come in within a time, within a budget of memory for its values and within a size
// for its uploads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vyx {

class PacketReceiver;
class ReplyChannel;

// How long the whole request may take to come in, however its bytes trickle.
inline constexpr std::chrono::milliseconds kReceiveTimeLimit{60000};
// The request's packets held in memory, together; upload content goes to files and is not counted.
inline constexpr std::size_t kRequestValueLimit = 64u * 1024 * 1024;

// The upload content written to files by one request, all uploads together.
inline constexpr std::size_t kUploadByteLimit = std::size_t{1} << 30;

struct ReceptionLimits {
  std::chrono::milliseconds time = kReceiveTimeLimit;  // from the start of the reception
  std::size_t value_bytes = kRequestValueLimit;
  std::size_t upload_bytes = kUploadByteLimit;
};

// What is left of the limits while one request comes in.
struct ReceptionBudget {
  explicit ReceptionBudget(const ReceptionLimits& limits, int thread_id = 0);
  std::chrono::steady_clock::time_point deadline;
  std::size_t value_bytes;  // left
  std::size_t value_limit;
  std::size_t upload_bytes;  // left
  std::size_t upload_limit;
  int thread_id;  // of the log line written when the values or uploads pass their limit
  // The request's packets are read through it; none: each packet is read on its own.
  PacketReceiver* packets = nullptr;
};

// 1 when the request was received within the limits and the preset merge succeeded; 0 otherwise, and then
// none of the request's upload files stays.
int receive_request(ReplyChannel& channel, const ReceptionLimits& limits = {}, int thread_id = 0);

// Applies one value packet by its type number. 0 for a refused type or a failed upload.
int store_request_value(int type, std::string_view value, ReplyChannel& channel, ReceptionBudget& budget);

// Receives the content packets of upload `index` into a new temporary file, which joins the channel's upload
// files; its logical name goes to temp_path. Content beyond what the budget has left for uploads fails the
// upload.
int receive_upload_content(int index, std::string& temp_path, ReplyChannel& channel, ReceptionBudget& budget);

}  // namespace vyx
