// Server start: loads the configuration, binds the pipe (a seqpacket socket) and the ports 6018 and 6028, and
// runs their listeners, whose connections go to kept worker threads once their first bytes come; a worker
// done with a request takes the next waiting request connection itself. Pause closes the gate of the pipe
// and port-6018 listeners; stop ends every listener.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "runtime/listener.h"
#include "runtime/pause_gate.h"
#include "runtime/reception.h"
#include "runtime/request_worker.h"
#include "runtime/worker_pool.h"

namespace vyx {

inline constexpr int kRequestPort = 6018;
inline constexpr int kPresetPort = 6028;
// A burst of connections beyond the accept queue loses its SYNs and waits a second for the retry, so the
// queue is as deep as the system allows.
inline constexpr int kPortBacklog = SOMAXCONN;
inline constexpr std::size_t kListenerStackSize = 256u * 1024;

struct ServerOptions {
  std::string pipe_path;                     // the seqpacket socket; empty: no pipe
  gid_t pipe_group = kNoGroup;               // the socket file's group (the web server's); kNoGroup: ours
  std::string listen_address = "127.0.0.1";  // numeric IPv4 or IPv6 address of both ports
  int request_port = kRequestPort;           // 0: any free port; -1: none
  int preset_port = kPresetPort;             // as request_port
  bool load_configuration = true;            // false: keep the configuration already published
  RequestHandlers handlers;
  std::function<void()> start_mail_sender;  // before the listeners; its failure is not checked
  WorkerPoolOptions pool;
  std::size_t listener_stack_size = kListenerStackSize;
  // The limits against slow and idle clients and large requests; tests shorten them.
  int idle_timeout_ms = kConnectionTimeoutMs;  // an accepted connection's wait for its first bytes
  ReceptionLimits reception;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops the listeners, waits for every worker and removes the pipe's socket file.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the configuration, binds what can be bound (a failure is logged and that way in stays closed) and
  // starts a listener thread for each. 1, or 0 when a listener thread could not be created (those already
  // made keep running). The data sources are the caller's to connect, once the ways in listen.
  int start();

  void pause();   // the pipe and port 6018 accept nothing; port 6028 goes on
  void resume();  // the waiting connections are taken
  bool paused() const { return gate_.paused(); }
  // Ends every listener and waits for them; running workers finish their requests. The pipe's socket file
  // is removed and the listening sockets closed. Called by the thread that started the server, never by a
  // listener or a worker.
  void stop();
  // After stop: waits until no request runs any more, at most `limit`; false when some still ran then (the
  // programs they wait for are the caller's to end).
  bool finish_requests(std::chrono::milliseconds limit);

  // What is listening after start: the pipe, and the bound ports (-1 when not bound).
  bool pipe_listening() const { return pipe_fd_.valid(); }
  int request_port() const { return request_port_; }
  int preset_port() const { return preset_port_; }
  const std::string& pipe_path() const { return options_.pipe_path; }
  const std::string& listen_address() const { return options_.listen_address; }
  // Why a way in could not be opened (an errno value); 0 when it listens or was not asked for.
  int pipe_error() const { return pipe_error_; }
  int request_port_error() const { return request_error_; }
  int preset_port_error() const { return preset_error_; }

  WorkerPool& pool() { return pool_; }

 private:
  void bind_listeners();
  bool start_listener(Thread& thread, int fd, bool counted_pipe_or_request, bool pipe);
  Job request_job(UniqueFd conn, bool is_socket, bool expired);
  WorkerPoolOptions pool_options();
  // A worker's next connection, taken from a request socket's queue without a hand-over (see
  // take_waiting_connection); none once the server stops.
  Job next_connection();

  ServerOptions options_;
  ManualEvent stop_;
  PauseGate gate_;
  // The request listeners that workers also take connections from; held shared while a worker takes one, so
  // that stop knows when none is being taken any more.
  std::shared_mutex direct_mutex_;
  bool direct_open_ = false;
  std::vector<std::shared_ptr<const ListenerSpec>> direct_specs_;
  WorkerPool pool_;  // destroyed after the listener threads, which hand it connections
  UniqueFd pipe_fd_, request_fd_, preset_fd_;
  int request_port_ = -1, preset_port_ = -1;
  int pipe_error_ = 0, request_error_ = 0, preset_error_ = 0;
  std::atomic<bool> pipe_file_made_{false};
  Thread pipe_thread_, request_thread_, preset_thread_;
};

}  // namespace vyx
