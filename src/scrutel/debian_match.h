#pragma once

#include <set>
#include <string>

#include "scrutel/osv.h"
#include "scrutel/records.h"

namespace scrutel {

// Whether the entry's ECOSYSTEM ranges for the package `module` (an
// ecosystem and a source package name, such as Debian:12 and curl) cover its
// version in Debian's version order. An element of that package without
// ranges affects every version.
bool IsDebianPackageAffected(const Module& module, const OSVEntry& entry);

// Whether the entry has an element for the package `module` at all.
bool NamesDebianPackage(const Module& module, const OSVEntry& entry);

// Every identifier the entry goes by: its own, its aliases, its upstream ones.
std::set<std::string> EntryNames(const OSVEntry& entry);

// Whether an upstream finding is one of `settled`: identifiers of entries
// that the distribution lists as not affecting its installed package, fixed
// at or before the installed version.
bool IsSettled(const Finding& finding, const std::set<std::string>& settled);

}  // namespace scrutel
