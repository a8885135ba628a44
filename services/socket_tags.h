// The socket tags: templates talk to TCP peers. vyxsocketopen connects and names the socket in a variable,
// vyxsocketsendtext sends a text, vyxsocketrcvtext receives what has arrived, vyxsocketclose closes.
#pragma once

#include <string_view>

#include "template/row_view.h"

namespace vyx {

struct RequestContext;
struct Lexer;

// Registers the four tags with the runner. Call once at start, before any request runs.
void register_socket_tags();

// vyxsocketopen DomainName=...|IPAddress=... PortNumber=... Handle=name [Timeout=...] [RetVar=name] >.
int exec_vyxsocketopen(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row = {});
// vyxsocketclose Handle=#h# [RetVar=name] >.
int exec_vyxsocketclose(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row = {});
// vyxsocketsendtext Text=... Handle=#h# [RetVar=name] >.
int exec_vyxsocketsendtext(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row = {});
// vyxsocketrcvtext Text=name Handle=#h# [RetVar=name] >.
int exec_vyxsocketrcvtext(RequestContext& ctx, Lexer& lexer, std::string_view text, RowView row = {});

}  // namespace vyx
