// The request worker: builds the request context of one connection, receives the request, has it run (or
// answers the 12020 error page when it could not be received), closes the connection so that the reply
// reaches the relay, and lowers the open-connection count.
#pragma once

#include <functional>
#include <string_view>

#include "platform/fd.h"
#include "runtime/reception.h"

namespace vyx {

struct RequestContext;

// What a worker calls once a request is in. Programs install them; either may be empty.
struct RequestHandlers {
  // Runs a received request and ends its reply itself. Empty: the reply is ended with nothing in it.
  std::function<void(RequestContext&)> request_main;
  // Writes the error page of a message code into the reply. Empty: no page text is sent.
  std::function<void(RequestContext&, std::string_view code)> write_error_page;
};

// How long a closing connection waits for the peer to finish, so that unread input does not reset it.
inline constexpr int kCloseDrainMs = 1000;

// Serves one request connection (the pipe when is_socket is false) and lowers the connection count. The
// request must be received within the limits.
void serve_request_connection(UniqueFd conn, bool is_socket, const RequestHandlers& handlers,
                              const ReceptionLimits& limits = {});

// Closes a connection whose reply is sent: at once when the request came in whole and nothing is left unread;
// otherwise as close_gracefully, so that input the peer is still sending cannot reset the reply.
void close_after_reply(UniqueFd conn, bool request_received_whole, int drain_ms);

// Shuts down writing, reads and drops what the peer still sends until it closes or drain_ms passed, then
// closes.
void close_gracefully(UniqueFd conn, int drain_ms);

}  // namespace vyx
