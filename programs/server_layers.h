// Joins the layers of the server: the tags each layer registers and the seams (LayerSeams) through which the
// layers below call the ones above. Called once at start by both server programs, before the first request.
#pragma once

namespace vyx {

void install_server_layers();

}  // namespace vyx
