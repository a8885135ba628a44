#include "runtime/request_worker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>

#include "runtime/connection_count.h"
#include "runtime/message_codes.h"
#include "runtime/reception.h"
#include "runtime/request_context.h"

namespace vyx {
namespace {

// True when the request came in whole (up to its end packet).
bool run_request(RequestContext& ctx, const RequestHandlers& handlers, const ReceptionLimits& limits) {
  if (receive_request(ctx.channel, limits, ctx.thread_id) != 0) {
    if (handlers.request_main) {
      handlers.request_main(ctx);
    } else {
      ctx.channel.end_reply();
    }
    return true;
  }
  if (handlers.write_error_page) handlers.write_error_page(ctx, msg::kRequestNotReceived);
  ctx.channel.end_reply();
  return false;
}

// A fresh context in memory that the worker thread keeps between its connections. The context is large and
// off the stack (the stack is kept for the nesting of templates); a new allocation of its size would go
// back to the system and be faulted in again on every request.
class ContextPlace {
 public:
  ContextPlace() {
    if (!storage_) storage_ = std::make_unique<Storage>();
    context_ = new (storage_->bytes) RequestContext;  // every member has its initialiser: no zero-fill first
  }
  ~ContextPlace() { context_->~RequestContext(); }
  ContextPlace(const ContextPlace&) = delete;
  ContextPlace& operator=(const ContextPlace&) = delete;
  RequestContext& context() { return *context_; }

 private:
  struct Storage {
    alignas(RequestContext) std::byte bytes[sizeof(RequestContext)];
  };
  static thread_local std::unique_ptr<Storage> storage_;
  RequestContext* context_;
};

thread_local std::unique_ptr<ContextPlace::Storage> ContextPlace::storage_;

}  // namespace

void serve_request_connection(UniqueFd conn, bool is_socket, const RequestHandlers& handlers,
                              const ReceptionLimits& limits) {
  {
    ContextPlace place;
    RequestContext& ctx = place.context();
    // A worker keeps its thread: asked once, not on every request.
    static thread_local const auto thread_id = static_cast<int32_t>(::gettid());
    ctx.thread_id = thread_id;
    ctx.channel.transport.fd = conn.get();
    ctx.channel.transport.is_socket = is_socket ? 1 : 0;
    const bool received_whole = run_request(ctx, handlers, limits);
    close_after_reply(std::move(conn), received_whole, kCloseDrainMs);
    connection_count_down();
  }  // the context goes after the count, as the connection is already closed
}

void close_after_reply(UniqueFd conn, bool request_received_whole, int drain_ms) {
  if (!conn) return;
  if (request_received_whole) {
    // The peer sent its end packet and sends nothing more: with nothing unread, closing now ends the
    // connection with the reply and a plain FIN, and the worker need not sleep until the peer closes too.
    char byte;
    if (::recv(conn.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) return;
  }
  close_gracefully(std::move(conn), drain_ms);
}

void close_gracefully(UniqueFd conn, int drain_ms) {
  if (!conn) return;
  if (::shutdown(conn.get(), SHUT_WR) != 0) return;  // not connected any more: nothing can be lost
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
  std::array<char, 4096> sink;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{conn.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    const ssize_t n = ::recv(conn.get(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

}  // namespace vyx
