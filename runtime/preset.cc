#include "runtime/preset.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/locks.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/packet.h"
#include "runtime/reply_channel.h"
#include "runtime/strings.h"

namespace vyx {
namespace {

// The presets of one address in the order they first arrived, since the merge and the form controls depend on
// that order; `index` finds a name without a scan.
struct AddressPresets {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, std::size_t, NocaseHash, NocaseEqual> index;
};

using PresetMap = std::unordered_map<std::string, AddressPresets, NocaseHash, NocaseEqual>;

// Guarded by the preset lock; lives as long as the process.
PresetMap& presets() {
  static auto* map = new PresetMap;
  return *map;
}

// Whether any preset is stored: most servers never get one, and then a request need not take the lock.
std::atomic<bool> g_any_preset{false};

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  return text;
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr) >> 24) == 127;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

void set_preset_variable(std::string_view address, std::string_view name, std::string_view value) {
  ProcessLock lock(LockId::kPreset);
  AddressPresets& list = presets()[std::string(address)];
  if (auto it = list.index.find(name); it != list.index.end()) {
    list.entries[it->second].second = std::string(value);
    return;
  }
  list.index.emplace(std::string(name), list.entries.size());
  list.entries.emplace_back(std::string(name), std::string(value));
  g_any_preset.store(true, std::memory_order_release);
}

int receive_preset_triple(int fd, const ReceptionLimits& limits) {
  // The same time and memory bounds as a request, so a preset peer cannot hold a worker or memory either.
  ReceiveBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + limits.time;
  std::size_t left = limits.value_bytes;
  std::string triple[3];
  for (std::string& text : triple) {
    bounds.max_length = left;
    if (receive_packet_within(fd, true, text, bounds) < 0) return 0;
    left -= text.size();
  }
  set_preset_variable(triple[0], triple[1], triple[2]);
  return 1;
}

int merge_preset_variables(std::string_view client_address, ReplyChannel& channel) {
  if (client_address.empty() || !g_any_preset.load(std::memory_order_acquire)) return 1;
  ProcessLock lock(LockId::kPreset);
  auto found = presets().find(client_address);
  if (found == presets().end()) return 1;

  // One pass over the request's variables, so the merge stays linear in their number.
  std::unordered_map<std::string_view, std::vector<int>, NocaseHash, NocaseEqual> by_name;
  for (int i = 0; i < channel.var_count; ++i)
    if (const auto& name = channel.vars[i].name) by_name[*name].push_back(i);

  for (const auto& [name, value] : found->second.entries) {
    if (auto hit = by_name.find(name); hit != by_name.end()) {
      for (int i : hit->second) channel.vars[i].value = value;
      continue;
    }
    if (channel.var_count >= kMaxRequestVars) return 0;
    NameValue& added = channel.vars[channel.var_count++];
    added.name = name;
    added.value = value;
  }
  return 1;
}

bool preset_peer_allowed(const sockaddr_storage& peer, const ServerConfig& cfg) {
  if (is_loopback(peer)) return true;
  const std::string text = peer_text(peer);
  for (const std::string& allowed : cfg.preset_peers)
    if (equals_nocase(allowed, text)) return true;
  return false;
}

void preset_port_worker(UniqueFd conn) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(conn.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  if (!preset_peer_allowed(peer, *config_snapshot())) {
    log_writef(0, LOG_WARNING, "Preset refused from %s\n", peer_text(peer).c_str());
    return;
  }
  receive_preset_triple(conn.get());
}

void clear_preset_variables_for_test() {
  ProcessLock lock(LockId::kPreset);
  presets().clear();
  g_any_preset.store(false, std::memory_order_release);
}

}  // namespace vyx
