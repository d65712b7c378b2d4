/*
 * Looks a thread up by scanning procfs and comparing each task's comm line with the wanted name.
 */
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>

namespace transport_test {

// The id of this process's thread named `name`, if there is exactly one.
inline std::optional<pid_t> ThreadNamed(const std::string& name) {
  std::optional<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // Linux keeps at most 15 characters of a thread name, so a longer `name` never matches.
    if (std::getline(comm, line) && line == name) {
      found = static_cast<pid_t>(std::stol(entry->d_name));
      ++count;
    }
  }
  ::closedir(tasks);
  // After two matches `found` holds the later one, so the count decides.
  return count == 1 ? found : std::nullopt;
}

}  // namespace transport_test
