#include "runtime/plain_file.h"

#include <sys/stat.h>

#include "platform/file.h"
#include "runtime/locked.h"
#include "runtime/request_context.h"

namespace vyx {

int copy_plain_file(RequestContext& ctx, std::string_view path) {
  File file = File::open(path, "r");
  if (!file) return 0;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char buf[1024];
  for (;;) {
    const std::size_t got = locked_fread(buf, 1, sizeof buf - 1, file);
    if (got == 0) break;
    // A NUL cannot travel in a packet: it is left out instead of cutting the rest of the piece.
    std::string_view piece(buf, got);
    for (std::size_t from = 0; from <= piece.size();) {
      const std::size_t nul = piece.find('\0', from);
      const std::size_t to = nul == std::string_view::npos ? piece.size() : nul;
      if (to > from) ctx.channel.reply_write(piece.substr(from, to - from));
      from = to + 1;
    }
  }
  return 1;
}

}  // namespace vyx
