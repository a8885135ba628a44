#include "runtime/config_reload.h"

#include <string>

#include "platform/locks.h"
#include "runtime/config.h"
#include "runtime/layer_seams.h"

namespace vyx {

int config_reload() {
  // The configuration lock is re-entrant: a reload started while this thread resolves a path goes on.
  ProcessLock lock(LockId::kConfig);
  const std::string former_spool = config_snapshot()->mail_spool_path.value_or("");
  config_load(false);
  if (const auto connect = layer_seams().connect_data_sources) connect();
  const auto spool_changed = layer_seams().mail_spool_changed;
  if (spool_changed && !former_spool.empty() && config_snapshot()->mail_spool_path != former_spool)
    spool_changed(former_spool);
  return 1;
}

}  // namespace vyx
