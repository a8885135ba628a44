// Request reception: reads one request from the relay ("__BeginCGI", value packets "type;value" with upload
// content after each uploaded file's name, "__EndCGI") into the request's ReplyChannel, then merges the
// presets.
#pragma once

#include <string>
#include <string_view>

namespace vyx {

class ReplyChannel;

// 1 when the request was received and the preset merge succeeded; 0 otherwise.
int receive_request(ReplyChannel& channel);

// Applies one value packet by its type number. 0 for a refused type or a failed upload.
int store_request_value(int type, std::string_view value, ReplyChannel& channel);

// Receives the content packets of one upload into a new temporary file; its logical name goes to temp_path.
int receive_upload_content(std::string& temp_path, ReplyChannel& channel);

}  // namespace vyx
