// Start-up of the database layer's part in the template language: its tags, the end tag of vyxdbquery,
// #query.column#, the EchoSQL list and the hooks through which SQL execution reaches the output.
#pragma once

namespace vyx {

// Registers vyxdbquery, vyxdbquerymore, vyxdbtransaction, vyxprint and vyxmail with the runner and installs
// the seams and hooks. Called once at start, before any request runs.
void register_database_tags();

}  // namespace vyx
