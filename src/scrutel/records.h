#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace scrutel {

// One component to look up: its name and version. Without an ecosystem it
// is an upstream name matched by SEMVER ranges; with one ("Debian:12") it is
// a package of that ecosystem matched by its ECOSYSTEM ranges.
struct Module {
  std::string path;
  std::string version;
  std::string ecosystem{};

  bool operator==(const Module&) const = default;
};

// One vulnerability entry that affects one component at its version.
struct Finding {
  std::string id;
  std::string module;
  std::string version;
  std::string summary;
  std::string details;
  std::vector<std::string> aliases;
  std::vector<std::string> references;
  std::string severity;  // a CVSS vector, a word or a number; may be empty

  bool operator==(const Finding&) const = default;
};

// One entry that could not be read.
struct FailedLookup {
  std::string id;
  base::Error err;
};

// The findings of every entry that could be read, and the entries that could not.
struct Lookups {
  std::vector<Finding> findings;
  std::vector<FailedLookup> failed;
};

// Where findings come from.
class Source {
 public:
  virtual ~Source() = default;
  // All or nothing: one entry that cannot be read fails the lookup.
  virtual base::Result<std::vector<Finding>> Lookup(const base::Context& ctx,
                                                    const std::vector<Module>& modules) = 0;
  // One entry that cannot be read does not hide the findings of the others;
  // an error only when nothing could be looked up. This default is Lookup's
  // all or nothing.
  virtual base::Result<Lookups> LookupEach(const base::Context& ctx,
                                           const std::vector<Module>& modules) {
    auto findings = Lookup(ctx, modules);
    if (!findings) return findings.Err();
    return Lookups{.findings = std::move(findings).Value(), .failed = {}};
  }
};

// Receives report lines. Each call of Write is one whole line without a
// newline; it is called from the runner's task.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(std::string_view line) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
};

}  // namespace scrutel
