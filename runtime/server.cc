#include "runtime/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "runtime/config.h"
#include "runtime/listener.h"
#include "runtime/log.h"
#include "runtime/preset.h"

namespace vyx {
namespace {

// Time-outs set on a listening socket are taken over by every connection it accepts. A failure keeps its
// errno for the start-up report.
UniqueFd listen_on_port(const std::string& address, int port) {
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd fd = tcp_listen(address, static_cast<uint16_t>(port), kPortBacklog);
  const char* failure = nullptr;
  if (!fd) {
    failure = "Can't bind socket to the port\n";
  } else if (!set_send_timeout(fd.get(), kConnectionTimeoutMs)) {
    failure = "Can't set Send Timeout for the socket\n";
  } else if (!set_receive_timeout(fd.get(), kConnectionTimeoutMs)) {
    failure = "Can't set Receive Timeout for the socket\n";
  }
  if (failure != nullptr) {
    const int saved = errno;
    log_write(0, LOG_TRACE, failure);
    errno = saved;
    return UniqueFd();
  }
  set_no_delay(fd.get());  // replies are whole packets already
  return fd;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)), pool_(pool_options()) {}

WorkerPoolOptions Server::pool_options() {
  WorkerPoolOptions pool = options_.pool;
  pool.next_job = [this] { return next_connection(); };
  return pool;
}

Job Server::next_connection() {
  // Never waits: a worker that meets stop taking the lock goes idle.
  std::shared_lock lock(direct_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !direct_open_) return Job();
  // The way in that gave this worker its last connection is tried first: mostly only one is in use.
  thread_local std::size_t first = 0;
  const std::size_t count = direct_specs_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (first + k) % count;
    if (Job job = take_waiting_connection(*direct_specs_[i])) {
      first = i;
      return job;
    }
  }
  return Job();
}

Server::~Server() {
  stop();
}

int Server::start() {
  close_program_starts(false);  // a stop closed them
  if (options_.load_configuration) config_load(true);
  // Before any request can run: the sender clears the spool of what an earlier run left unfinished.
  if (options_.start_mail_sender) options_.start_mail_sender();
  bind_listeners();
  if (pipe_fd_ && !start_listener(pipe_thread_, pipe_fd_.get(), true, true)) return 0;
  if (request_fd_ && !start_listener(request_thread_, request_fd_.get(), true, false)) return 0;
  if (preset_fd_ && !start_listener(preset_thread_, preset_fd_.get(), false, false)) return 0;
  std::vector<int> watched;
  {
    std::unique_lock lock(direct_mutex_);
    direct_open_ = true;
    for (const auto& spec : direct_specs_) watched.push_back(spec->listen_fd);
  }
  // An idle worker waits on the request sockets itself: a connection to an idle server then wakes only the
  // thread that serves it.
  pool_.watch(std::move(watched));
  return 1;
}

void Server::bind_listeners() {
  if (!options_.pipe_path.empty()) {
    // The pipe admits any number of waiting clients.
    pipe_fd_ = seqpacket_listen(options_.pipe_path, SOMAXCONN, options_.pipe_group);
    pipe_error_ = pipe_fd_ ? 0 : errno;
    pipe_file_made_ = pipe_fd_.valid();
  }
  if (options_.request_port >= 0) {
    request_fd_ = listen_on_port(options_.listen_address, options_.request_port);
    request_error_ = request_fd_ ? 0 : errno;
    if (request_fd_) request_port_ = bound_port(request_fd_.get());
  }
  if (options_.preset_port >= 0) {
    preset_fd_ = listen_on_port(options_.listen_address, options_.preset_port);
    preset_error_ = preset_fd_ ? 0 : errno;
    if (preset_fd_) preset_port_ = bound_port(preset_fd_.get());
  }
}

bool Server::start_listener(Thread& thread, int fd, bool request, bool pipe) {
  ListenerSpec spec;
  spec.listen_fd = fd;
  spec.stop_fd = stop_.fd();
  spec.gate = request ? &gate_ : nullptr;
  spec.counted = request;
  spec.pipe = pipe;
  spec.timeouts_inherited = !pipe;  // a TCP port of listen_on_port; pipe connections take nothing over
  spec.pool = &pool_;
  spec.idle_timeout_ms = options_.idle_timeout_ms;
  if (!request) {
    // A preset peer that sent nothing in time is simply closed: nothing is ever sent back on that port.
    spec.make_job = [](UniqueFd conn, bool expired) -> Job {
      if (expired) return Job();
      return [c = std::move(conn)]() mutable { preset_port_worker(std::move(c)); };
    };
  } else {
    spec.make_job = [this, pipe](UniqueFd conn, bool expired) {
      return request_job(std::move(conn), !pipe, expired);
    };
    // A worker done with a request takes the next waiting one itself: no second thread to wake.
    if (set_accept_nonblocking(fd)) spec.inbox = std::make_shared<ListenerInbox>();
  }
  auto shared = std::make_shared<const ListenerSpec>(std::move(spec));
  if (!thread.start([shared] { run_listener(*shared); }, options_.listener_stack_size)) return false;
  if (shared->inbox) {
    std::unique_lock lock(direct_mutex_);
    direct_specs_.push_back(shared);
  }
  return true;
}

// A connection that sent nothing in time gets no time for reception: it is answered as any request that
// could not be received.
Job Server::request_job(UniqueFd conn, bool is_socket, bool expired) {
  ReceptionLimits limits = options_.reception;
  if (expired) limits.time = std::chrono::milliseconds(0);
  return [this, is_socket, limits, c = std::move(conn)]() mutable {
    serve_request_connection(std::move(c), is_socket, options_.handlers, limits);
  };
}

void Server::pause() {
  gate_.pause();
}

void Server::resume() {
  gate_.resume();
}

void Server::stop() {
  {
    std::unique_lock lock(direct_mutex_);  // waits for a worker taking a connection now
    direct_open_ = false;
  }
  pool_.watch({});  // before the sockets close
  stop_.set();
  if (pipe_file_made_.exchange(false)) {
    ::unlink(native_path(options_.pipe_path).c_str());
  }
  pipe_thread_.join();
  request_thread_.join();
  preset_thread_.join();
  // Nothing takes connections from them any more: clients still in their queues are refused at once rather
  // than left waiting.
  pipe_fd_.reset();
  request_fd_.reset();
  preset_fd_.reset();
}

bool Server::finish_requests(std::chrono::milliseconds limit) {
  return pool_.wait_until_all_idle(limit);
}

}  // namespace vyx
