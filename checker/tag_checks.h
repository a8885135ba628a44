// The hand-written tag checks: block heads and bodies, the fixed sequences of the language tags, and the
// bodies of the print and transaction blocks. Each reads from the scan's Lexer after the tag's name and
// gives 1 or 0.
#pragma once

#include <string_view>

#include "checker/attribute_check.h"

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

// The command-line checker's: the print body that also tests the texts between its tags, the body of a
// print table with its column tags, and vyxlocation without messages.
int lint_check_vyxprint_body(CheckScan& s, std::string_view tag);
int check_vyxprinttable_body(CheckScan& s);
int check_vyxprinttablecol(CheckScan& s);
int lint_check_vyxlocation(CheckScan& s);

// The ">" that ends a closing tag (or vyxcaseelse), read as `how` says; the missing message when the text
// ends (0), else 1, with the improper message and the token given back when it is no ">".
int close_block_tag(CheckScan& s, std::string_view missing, std::string_view improper,
                    CheckRead how = CheckRead::kToken);

// The head as the dispatch reads it, then the body.
int check_vyxdbtransaction_head(CheckScan& s);
int check_vyxdbtransaction_body(CheckScan& s);

}  // namespace vyx
