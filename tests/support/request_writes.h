// A request's bytes cut in different ways, as a relay might write them: for tests that reading does not
// depend on how the bytes arrive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/relay_client.h"

namespace vyx::test {

// The request as the pipe carries it: each packet's length as a message, then its text in messages of 1024.
std::vector<std::string> pipe_messages(const RelayRequest& request);

// All the pieces joined: the request as one TCP write.
std::string joined(const std::vector<std::string>& pieces);

// A piece per byte.
std::vector<std::string> single_bytes(std::string_view bytes);

// Writes each piece with a send of its own (a message each on the pipe).
bool send_each(int fd, const std::vector<std::string>& pieces);

// Writes the messages in as few sendmmsg calls as the socket takes.
bool send_batched(int fd, const std::vector<std::string>& messages);

}  // namespace vyx::test
