// Transaction blocks: the connections a block holds in manual commit, and the block's end, committed in
// order or rolled back.
#pragma once

namespace vyx {

struct RequestContext;
struct InterpreterContext;

// Whether the connection in use is in the block's list; use_data_source enlists it.
bool transaction_list_contains(InterpreterContext& ctx);
void transaction_list_clear(InterpreterContext& ctx);
// Commits (or rolls back) every connection of the transaction list in order and returns it to automatic
// commit, then clears the list. A failed commit writes page "10023", rolls back the connections not yet
// committed and gives 0.
int end_transaction(RequestContext& ctx, bool commit);

}  // namespace vyx
