// What /proc tells of a process: its state and its parent, for tests that follow the programs a server
// starts.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vyx::test {

struct ProcStat {
  char state = 0;  // 0: no such process
  pid_t parent = -1;
};

inline ProcStat read_proc_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  ProcStat result;
  const std::size_t close = text.rfind(')');  // the program's name may hold anything
  if (close == std::string::npos) return result;
  std::istringstream rest(text.substr(close + 1));
  rest >> result.state >> result.parent;
  return result;
}

// A process that no longer runs: gone, or a zombie that its parent has yet to reap.
inline bool process_ended(pid_t pid) {
  const char state = read_proc_stat(pid).state;
  return state == 0 || state == 'Z';
}

}  // namespace vyx::test
