// vyxlint FILE: checks the tags and expressions of one template file without a server and prints the report
// on standard output. The exit code is 1 when the text was read to its end, however many problems were
// reported, and 0 when it could not be read or held in memory, or ends inside a comment or with a lone "<".
// Without an argument nothing is checked or printed and the exit code is 2.
#include <new>

#include "checker/checker.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    return vyx::lint_check_template_file(argv[1]);
  } catch (const std::bad_alloc&) {
    return 0;  // a text too large to hold
  }
}
