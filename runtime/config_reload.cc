#include "runtime/config_reload.h"

#include "platform/locks.h"
#include "runtime/config.h"
#include "runtime/layer_seams.h"

namespace vyx {

int config_reload() {
  // The configuration lock is re-entrant: a reload started while this thread resolves a path goes on.
  ProcessLock lock(LockId::kConfig);
  config_load(false);
  if (const auto connect = layer_seams().connect_data_sources) connect();
  return 1;
}

}  // namespace vyx
