// The attempts to connect the configured data sources: the start's, side by side, and the background's,
// which tries again each data source that is not connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/owned_thread.h"

namespace vyx {

class DataSourcePool;
struct PoolLogin;

// Connects the data source of a configured entry if its pool is not connected; 1 connected. 0 also when
// another attempt for it runs already: that one's outcome stands.
int connect_data_source(std::string_view name, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& password);

// The attempts to connect every configured data source that is neither connected nor being connected. Made,
// it marks each as being connected, so that a page that needs one waits for its attempt; run() tries them.
class DataSourceAttempts {
 public:
  DataSourceAttempts();
  ~DataSourceAttempts();  // an attempt never run leaves its data source as it found it
  DataSourceAttempts(const DataSourceAttempts&) = delete;
  DataSourceAttempts& operator=(const DataSourceAttempts&) = delete;
  // Tries each side by side and returns once each was tried. Once only.
  void run();

 private:
  std::vector<PoolLogin> attempts_;  // first attempts, claimed
};

// Connects every configured data source whose pool is not connected yet, side by side, and returns once each
// was tried (the start's first attempts).
void connect_all_data_sources();

// The reload's: closes the connections of the data sources it removed (see close_removed_data_sources), marks
// every configured data source not connected as being connected and tries each in the background at once,
// its wait before the next try back to the first; returns without waiting for a login or a goodbye. No
// attempt while no DataSourceRetries runs.
void retry_data_sources_now();

// The background that tries again, each on a thread of its own, every configured data source that is not
// connected (one that failed, or whose every connection was lost and could not be made again) once its wait
// has passed, and logs a data source only when its state changes. One at a time in the process.
class DataSourceRetries {
 public:
  DataSourceRetries();
  ~DataSourceRetries();  // stops and waits for the attempts under way
  DataSourceRetries(const DataSourceRetries&) = delete;
  DataSourceRetries& operator=(const DataSourceRetries&) = delete;
  // No attempt starts any more.
  void request_stop();
  // Stops and waits at most `limit` for the attempts under way; false when one still runs then (a login
  // that does not end is left to the end of the process).
  bool wait_stopped(std::chrono::milliseconds limit);

  // Looks again at the data sources' next tries (one was set).
  void wake();
  // Runs a claimed attempt on a thread of its own, counted among those under way.
  void launch(PoolLogin attempt);

 private:
  void run_loop();

  OwnedThread thread_;  // its mutex guards what follows; its changed(): woken, stopped, an attempt ended
  bool woken_ = false;
  int32_t under_way_ = 0;  // attempts started and not ended
};
}  // namespace vyx
