#pragma once

#include <optional>
#include <string>

namespace scrutel {

// A shared library as the process has it mapped.
struct LoadedLibrary {
  std::string Path;     // the file the dynamic linker mapped
  std::string Version;  // what the library reports at run time; empty when it cannot say
};

// Opens the library `soname` the way the program's executables load it (a
// library loaded already is only referenced), asks it for the version of
// `component` and finds the file it came from. The libraries of the
// examination worker are opened here only for the moment of the question.
// Nothing when the library cannot be opened.
std::optional<LoadedLibrary> ProbeLoadedLibrary(const std::string& component,
                                                const std::string& soname);

}  // namespace scrutel
