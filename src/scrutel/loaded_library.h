#pragma once

#include <optional>
#include <string>

namespace scrutel {

// A shared library as the process has it mapped.
struct LoadedLibrary {
  std::string path;     // the file the dynamic linker mapped
  std::string version;  // what the library reports at run time; empty when it cannot say
};

// Whether a library the process has not loaded may be opened to ask it.
enum class LibraryOpening {
  // The service: the parsers of untrusted mail (GMime, qpdf, expat) stay out
  // of its process; for a library it has not loaded, only the file the
  // examination worker loads is named, beside the process's C library.
  kLoadedOnly,
  // A one-shot command such as --doctor, which examines no mail: the
  // library is opened for the moment of the question.
  kOpen,
};

// Asks the library `soname` for the version of `component` and finds the
// file it came from. Nothing when the library is neither loaded nor found.
std::optional<LoadedLibrary> ProbeLoadedLibrary(const std::string& component,
                                                const std::string& soname, LibraryOpening opening);

}  // namespace scrutel
