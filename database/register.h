// Start-up of the database layer's part in the template language: its tags, and its part of the seams
// (data sources connected after a reload, the end tag of vyxdbquery, #query.column# and the rows of SQL
// execution to the print output).
#pragma once

namespace vyx {

struct LayerSeams;

// Registers vyxdbquery, vyxdbquerymore, vyxdbtransaction, vyxprint, vyxprinttable and vyxmail with the
// runner. Called once at start, before any request runs.
void register_database_tags();

// Fills the database layer's seams.
void add_database_seams(LayerSeams& seams);

}  // namespace vyx
