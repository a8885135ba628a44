// VyxService: the server as a daemon.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/locks.h"
#include "runtime/config.h"

namespace {

struct Options {
  std::string program_dir;  // empty: the folder of the executable
};

void usage() {
  std::fprintf(stderr,
               "usage: VyxService [--program-dir DIR]\n"
               "  --program-dir DIR  folder of doruze.ini and vyx_msg.ini (default: the program's folder)\n");
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--program-dir" && i + 1 < argc) {
      options.program_dir = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vyx::init_process_locks();
  Options options;
  if (!parse_options(argc, argv, options)) {
    usage();
    return 2;
  }
  vyx::config_set_program_dir(options.program_dir);
  vyx::config_load(true);
  const auto cfg = vyx::config_snapshot();
  std::fprintf(stderr, "VyxService: configuration read from %s; log in %s\n", cfg->ini_path().c_str(),
               cfg->log_file_path.c_str());
  return 0;
}
