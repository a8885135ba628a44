// SlowFifo: a named pipe standing for a slow file: a thread of the test reads what is written into it at a
// pace far below a program's output, and can stop reading, so that a writer blocks once the pipe is full.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace vyx::test {

class SlowFifo {
 public:
  // Makes the pipe at `path` and opens its read end at once, so that a writer's open does not wait.
  explicit SlowFifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    read_end_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (read_end_) reader_ = std::thread([this] { read_slowly(); });
  }
  ~SlowFifo() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  SlowFifo(const SlowFifo&) = delete;
  SlowFifo& operator=(const SlowFifo&) = delete;

  bool made() const { return read_end_.valid(); }
  const std::string& path() const { return path_; }
  // While paused nothing is read.
  void pause(bool paused) { paused_ = paused; }
  // The pause between two reads of a page (1 ms at first).
  void set_pace(std::chrono::milliseconds between) { pace_ms_ = static_cast<int>(between.count()); }
  std::size_t bytes_read() const { return read_; }
  // A writer opened the pipe and every writer has closed it since, with all it wrote read.
  bool writers_gone() const { return writers_gone_; }
  // Every slot of the pipe holds something, so a writer with more to write waits: more than all slots but
  // one could hold is in it.
  bool full() const {
    int held = 0;
    const int capacity = ::fcntl(read_end_.get(), F_GETPIPE_SZ);
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    return ::ioctl(read_end_.get(), FIONREAD, &held) == 0 && capacity > 0 && held > capacity - page;
  }

 private:
  // A page at a time with a pause between: a few megabytes a second, a disk far slower than any program.
  void read_slowly() {
    char buffer[4096];
    while (!stop_) {
      if (!paused_) {
        pollfd readable{read_end_.get(), POLLIN, 0};
        if (::poll(&readable, 1, 10) > 0) {
          const ssize_t n = ::read(read_end_.get(), buffer, sizeof buffer);
          if (n > 0) read_ += static_cast<std::size_t>(n);
          if (n == 0 && (readable.revents & POLLHUP) != 0) writers_gone_ = true;
        }
      }
      for (int waited = 0; waited < pace_ms_ && !stop_; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string path_;
  UniqueFd read_end_;
  std::atomic<bool> stop_{false}, paused_{false}, writers_gone_{false};
  std::atomic<std::size_t> read_{0};
  std::atomic<int> pace_ms_{1};
  std::thread reader_;
};

}  // namespace vyx::test
