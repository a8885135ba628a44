#include "runtime/config_reload.h"

#include <atomic>

#include "platform/locks.h"
#include "runtime/config.h"

namespace vyx {
namespace {

std::atomic<DataSourceConnector> g_connector{nullptr};

}  // namespace

void set_data_source_connector(DataSourceConnector connector) {
  g_connector.store(connector);
}

int config_reload() {
  // The configuration lock is re-entrant: a reload started while this thread resolves a path goes on.
  ProcessLock lock(LockId::kConfig);
  config_load(false);
  if (const DataSourceConnector connect = g_connector.load()) connect();
  return 1;
}

}  // namespace vyx
