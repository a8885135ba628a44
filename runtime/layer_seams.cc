#include "runtime/layer_seams.h"

namespace vyx {
namespace {

LayerSeams g_seams;  // written at start only, then read without a lock

}  // namespace

void install_layer_seams(const LayerSeams& seams) {
  g_seams = seams;
}

const LayerSeams& layer_seams() {
  return g_seams;
}

}  // namespace vyx
