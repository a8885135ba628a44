// The sockets that templates opened with vyxsocketopen, kept process-wide by their numbers: they belong to
// no request, and the close, send and receive tags act only on them, never on another descriptor of the
// server that happens to carry the number.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/fd.h"

namespace vyx {

// A use of a template socket: the descriptor stays open while any use of it lasts.
using TemplateSocket = std::shared_ptr<const UniqueFd>;

// Keeps a connected socket; its number, by which templates name it.
int add_template_socket(UniqueFd fd);

// The socket of that number; empty when templates opened none of that number (or it was closed).
TemplateSocket find_template_socket(int number);

// Forgets the socket and shuts it down, so that a send or receive of another request on it ends; its
// descriptor is freed when the last use ends. False when templates opened none of that number.
bool close_template_socket(int number);

// Sockets templates hold open now.
std::size_t template_socket_count();

}  // namespace vyx
