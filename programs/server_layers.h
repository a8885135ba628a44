// Joins the layers of the server: the tags, form handlers and seams each layer offers to the ones below it.
// Called once at start by both server programs, before the first request.
#pragma once

namespace vyx {

void install_server_layers();

}  // namespace vyx
