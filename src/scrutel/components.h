#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/build_record.h"
#include "base/error.h"
#include "scrutel/dpkg_database.h"
#include "scrutel/loaded_library.h"
#include "scrutel/records.h"

namespace scrutel {

// One component as the running program has it.
struct Component {
  std::string name;
  std::string builtVersion;  // as the build record has it ("v3.0.19")
  // What the loaded library reports ("3.0.19"); empty when it has no version
  // call or was not asked (see LibraryOpening).
  std::string loadedVersion{};
  std::string libraryPath{};  // the library's file; empty for a compiled-in component
  std::optional<DebianPackage> debian{};
};

struct Components {
  std::vector<Component> list;
  std::string ecosystem;  // "Debian:12"; empty off Debian
  base::Error dpkgErr;    // why no Debian package could be looked up
};

// Every recorded component with the library the program loads for it and,
// on Debian, the installed package that ships that library. A compiled-in
// component has no library and so no package.
Components InspectComponents(const std::vector<base::BuildComponent>& record,
                             const DpkgDatabase& dpkg, LibraryOpening opening);

// The version the check matches upstream entries against: the loaded
// library's ("v3.0.19"), else the build record's.
std::string CheckedVersion(const Component& component);

// Each Debian source package once, at its installed source version, in the
// release's ecosystem; none off Debian.
std::vector<Module> DebianModules(const Components& components);

}  // namespace scrutel
