// HTML escaping of texts shown in a page: the one table of HTMLEditFormat, HTMLCodeFormat and the include
// files of the print and mail levels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vyx {

// Writes `source` escaped into `out` (replacing what it held), inside "<PRE>" and "</PRE>" when
// `preformatted`. Carriage returns are dropped; a well-formed UTF-8 sequence passes unchanged. True when the
// whole result fits `size` bytes with a terminator; false when the next piece would not fit, `out` then
// holding everything written before it.
bool html_escape(std::string& out, std::size_t size, std::string_view source, bool preformatted);

}  // namespace vyx
