#include "services/template_sockets.h"

#include <sys/socket.h>

#include <mutex>
#include <unordered_map>

namespace vyx {
namespace {

// The lock covers only the look-ups: sends and receives run outside it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<int, TemplateSocket> sockets;
};

// Never destroyed: a worker may still use a socket while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

int add_template_socket(UniqueFd fd) {
  const int number = fd.get();
  auto socket = std::make_shared<const UniqueFd>(std::move(fd));
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.sockets[number] = std::move(socket);
  return number;
}

TemplateSocket find_template_socket(int number) {
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.sockets.find(number);
  return it == r.sockets.end() ? nullptr : it->second;
}

bool close_template_socket(int number) {
  TemplateSocket socket;
  {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.sockets.find(number);
    if (it == r.sockets.end()) return false;
    socket = std::move(it->second);
    r.sockets.erase(it);
  }
  ::shutdown(socket->get(), SHUT_RDWR);
  return true;
}

std::size_t template_socket_count() {
  Registry& r = registry();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return r.sockets.size();
}

}  // namespace vyx
