/*
 * Clears leftovers of interrupted saves by scanning the state file's directory and deleting
 * regular files whose names fit the temporary pattern. Failures are silent: an unreadable
 * directory ends the scan, and a file that cannot be removed stays.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "state/state.h"

namespace state {

namespace {

// "<base>.<digits>.tmp": the names Save gives its temporary files.
bool isTempOf(const std::string& name, const std::string& baseName) {
  const std::string suffix = ".tmp";
  // Demands at least one digit, as all_of accepts an empty range. For "state.json.123.tmp" the
  // digits start at 11 and number 18 - 10 - 1 - 4 = 3.
  if (name.size() <= baseName.size() + 1 + suffix.size()) return false;
  if (name.compare(0, baseName.size(), baseName) != 0 || name[baseName.size()] != '.') return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const auto digits = std::string_view(name).substr(
      baseName.size() + 1, name.size() - baseName.size() - 1 - suffix.size());
  return std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

void RemoveStaleTemps(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string baseName = file.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isTempOf(it->path().filename().string(), baseName)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace state
