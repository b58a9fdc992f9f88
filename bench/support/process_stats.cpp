/*
 * Reads figures about a process from the text files and directories Linux keeps under /proc. Each
 * call opens its source afresh and nothing is cached, so figures from two calls belong to slightly
 * different moments.
 */
#include "process_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace benchsupport {

double CPUMilliseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is field 3,
  // utime 14, stime 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // `i` is the field number as the kernel counts it, hence the start at 3.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // The kernel counts in clock ticks: at 100 a second, 150 user and 50 system ticks make 2,000 ms.
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKiB(pid_t pid) { return StatusValue(pid, "VmRSS"); }

long StatusValue(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The colon keeps a name from matching a longer one. stol skips the blanks and stops at the
  // unit: "VmRSS:  1234 kB" gives 1234.
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

long HeapResidentKiB(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  bool inHeap = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address range, "from-to perms ...".
    const bool header = line.find('-') < line.find(' ') && line.find(':') > line.find(' ');
    if (header) {
      // Each new mapping resets the flag, so only the Rss line below the heap's own header counts.
      inHeap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
    } else if (inHeap && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code err;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, err), end; !err && it != end;
       it.increment(err)) {
    // The kernel lists children by the thread that started them, so all threads are visited.
    std::ifstream list(it->path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

long OpenDescriptors(pid_t pid) {
  std::error_code err;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", err);
  if (err) return -1;
  long n = 0;
  // The iterator leaves out "." and "..". For the calling process the count includes the
  // descriptor opened for this listing.
  for (; it != std::filesystem::directory_iterator(); it.increment(err)) {
    if (err) return -1;
    ++n;
  }
  return n;
}

}  // namespace benchsupport
