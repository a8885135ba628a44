// The preset-variable link: other programs preset variables for the requests of one client address (three
// packets: address, name, value); every request from that address gets them merged into its variables.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "runtime/reception.h"

namespace vyx {

class ReplyChannel;
struct ServerConfig;

// Stores one triple; a preset of the same address and name (ignoring case) gets the new value.
void set_preset_variable(std::string_view address, std::string_view name, std::string_view value);

// Receives address, name and value from a connection and stores them, within a request's time and memory
// limits. 1, or 0 when a packet failed or passed a limit.
int receive_preset_triple(int fd, const ReceptionLimits& limits = {});

// Merges the presets of the client's address into the request's variables: a variable of the same name gets
// the preset's value, a new name is appended as a form variable. 0 when the variable table is full.
int merge_preset_variables(std::string_view client_address, ReplyChannel& channel);

// Whether a peer may preset values: loopback, or an address the configuration names (PresetPeerN).
bool preset_peer_allowed(const sockaddr_storage& peer, const ServerConfig& cfg);

// Serves one accepted port-6028 connection: the peer check, one triple, nothing sent back.
void preset_port_worker(UniqueFd conn);

// Forgets every preset (tests only: the list otherwise lives as long as the process).
void clear_preset_variables_for_test();

}  // namespace vyx
