// quorbit-vulndb: builds the self-check's vulnerability database for this
// build's components from OSV's per-ecosystem export archives, on a machine
// that can download them; the service reads the result from a directory or
// any web server that serves it.
#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "base/build_record.h"
#include "scrutel/vulndb_mirror.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: quorbit-vulndb [--package NAME]... --output DIR ARCHIVE...\n"
    "\n"
    "Builds a vulnerability database for quorbit's self-check in DIR (the layout\n"
    "index/modules.json and ID/<id>.json) from OSV export archives, such as\n"
    "https://osv-vulnerabilities.storage.googleapis.com/Debian:12/all.zip.\n"
    "It keeps the entries of the components this program was built with: by\n"
    "their upstream names (SEMVER ranges) and by their Debian source packages\n"
    "(ECOSYSTEM ranges of a Debian ecosystem).\n"
    "\n"
    "  --output DIR    the database directory; created when missing\n"
    "  --package NAME  also keep the entries of NAME (repeatable)\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "quorbit-vulndb: {}\n\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  scrutel::MirrorOptions options;
  for (const auto& component : base::BuildComponents()) {
    options.UpstreamNames.insert(component.path);
    if (!component.debianSource.empty()) options.DebianSources.insert(component.debianSource);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (arg == "--output" || arg == "--package") {
      if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
      const std::string value = argv[++i];
      if (arg == "--output") {
        options.OutputDir = value;
      } else {
        options.UpstreamNames.insert(value);
        options.DebianSources.insert(value);
      }
      continue;
    }
    if (arg.substr(0, 1) == "-") return usage(fmt::format("unknown option {}", arg));
    options.Archives.emplace_back(arg);
  }
  if (options.OutputDir.empty()) return usage("--output is required");
  if (options.Archives.empty()) return usage("no archive given");

  auto summary = scrutel::BuildMirror(options);
  if (!summary) {
    fmt::print(stderr, "quorbit-vulndb: {}\n", summary.Err());
    return 1;
  }
  fmt::print("quorbit-vulndb: {} entries for {} packages in {}\n", summary->Entries,
             summary->Packages, options.OutputDir);
  return 0;
}
