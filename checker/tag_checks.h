// The hand-written tag checks: block heads and bodies, the fixed sequences of the language tags, and the
// bodies of the print and transaction blocks. Each reads from the scan's Lexer after the tag's name and
// gives 1 or 0.
#pragma once

#include <string_view>

#include "checker/checker.h"

namespace vyx {

int check_vyxif(CheckScan& s);
int check_vyxwhile(CheckScan& s);
int check_vyxfor(CheckScan& s);
int check_vyxselectcase(CheckScan& s);
int check_vyxcase(CheckScan& s);

int check_vyxif_body(CheckScan& s);
int check_vyxwhile_body(CheckScan& s);
int check_vyxfor_body(CheckScan& s);
int check_vyxselectcase_body(CheckScan& s);

int check_vyxset(CheckScan& s);
int check_vyxlocation(CheckScan& s);
int check_vyxinclude(CheckScan& s);
int check_vyxvarexistcheck(CheckScan& s);

// `tag` is the name as written; either closing print tag closes either opening one.
int check_vyxprint_params(CheckScan& s, std::string_view tag);
int check_vyxprint_body(CheckScan& s, std::string_view tag);

// The head as the dispatch reads it, then the body.
int check_vyxdbtransaction_head(CheckScan& s);
int check_vyxdbtransaction_body(CheckScan& s);

}  // namespace vyx
