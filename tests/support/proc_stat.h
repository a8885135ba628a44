// What /proc tells of a process: its state, its parent and its process group, for tests that follow the
// programs a server starts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vyx::test {

struct ProcStat {
  char state = 0;  // 0: no such process
  pid_t parent = -1;
  pid_t group = -1;
};

inline ProcStat read_proc_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  ProcStat result;
  const std::size_t close = text.rfind(')');  // the program's name may hold anything
  if (close == std::string::npos) return result;
  std::istringstream rest(text.substr(close + 1));
  rest >> result.state >> result.parent >> result.group;
  return result;
}

// The threads of a process (-1 when there is no such process).
inline int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A process that no longer runs: gone, or a zombie that its parent has yet to reap.
inline bool process_ended(pid_t pid) {
  const char state = read_proc_stat(pid).state;
  return state == 0 || state == 'Z';
}

// How many processes of the group still run; a zombie that its new parent has yet to reap is none.
inline int running_in_group(pid_t group) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const ProcStat stat = read_proc_stat(static_cast<pid_t>(std::stol(name)));
    if (stat.group == group && stat.state != 0 && stat.state != 'Z' && stat.state != 'X') ++count;
  }
  return count;
}

}  // namespace vyx::test
