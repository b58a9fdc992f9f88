// quorbit-vulndb: builds the self-check's vulnerability database for this
// build's components from OSV's per-ecosystem export archives, on a machine
// that can download them; the service reads the result from a directory or
// any web server that serves it.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_record.h"
#include "scrutel/dpkg_database.h"
#include "scrutel/vulndb_mirror.h"

namespace {

// Printed to standard output for --help, and to standard error after the problem when the
// arguments are wrong.
constexpr std::string_view kUsage =
    "Usage: quorbit-vulndb [--package NAME]... [--release N | --any-release] --output DIR "
    "ARCHIVE...\n"
    "\n"
    "Builds a vulnerability database for quorbit's self-check in DIR (the layout\n"
    "index/modules.json and ID/<id>.json) from OSV export archives, such as\n"
    "https://osv-vulnerabilities.storage.googleapis.com/Debian:12/all.zip.\n"
    "It keeps the entries of the components this program was built with: by\n"
    "their upstream names (SEMVER ranges) and by their Debian source packages\n"
    "(ECOSYSTEM ranges of a Debian ecosystem).\n"
    "\n"
    "Debian entries are kept for this host's release (VERSION_ID in /etc/os-release);\n"
    "an archive with Debian entries only for other releases is refused. An entry\n"
    "that cannot be decoded or named is left out with a line saying why. When no\n"
    "entry is left for any component, DIR is not touched and the status is 1.\n"
    "\n"
    "  --output DIR    the database directory; created when missing\n"
    "  --package NAME  also keep the entries of NAME (repeatable)\n"
    "  --release N     keep the Debian entries of release N (Debian:N), for hosts\n"
    "                  of another release than this one\n"
    "  --any-release   keep the Debian entries of every release\n";

// Returns the exit status for main to pass on: 2 for wrong arguments, apart from the 1 of a failed
// build.
int usage(std::string_view problem) {
  fmt::print(stderr, "quorbit-vulndb: {}\n\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  scrutel::MirrorOptions options;
  // Three states: unset means the host's release is looked up after the loop, empty switches the
  // release filter off, and a value is matched exactly against the ecosystem.
  std::optional<std::string> release;  // "Debian:12"; empty: every release
  for (const auto& component : base::BuildComponents()) {
    options.upstreamNames.insert(component.path);
    // A component without a Debian source package is looked up by its upstream name alone.
    if (!component.debianSource.empty()) options.debianSources.insert(component.debianSource);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // This and --release set the same variable, so the last one given wins.
    if (arg == "--any-release") {
      release = "";
      continue;
    }
    if (arg == "--output" || arg == "--package" || arg == "--release") {
      // The next argument is taken as the value whatever it looks like, even one that starts with
      // "-"; only the end of the list is an error.
      if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
      const std::string value = argv[++i];
      if (arg == "--output") {
        options.outputDir = value;
      } else if (arg == "--release") {
        // Both spellings are accepted: "12" and "Debian:12" each become "Debian:12", the form in
        // which ecosystems appear in the entries.
        const std::string version = value.rfind("Debian:", 0) == 0 ? value.substr(7) : value;
        // Only digits pass, so a code name such as "bookworm" is refused here instead of matching
        // no entry later.
        if (version.empty() || version.find_first_not_of("0123456789") != std::string::npos) {
          return usage(fmt::format("--release needs a Debian release number, not {}", value));
        }
        release = "Debian:" + version;
      } else {
        // The option does not say which kind of name it is, so it joins both sets; BuildMirror
        // then consults one or the other by the ecosystem of the affected package.
        options.upstreamNames.insert(value);
        options.debianSources.insert(value);
      }
      continue;
    }
    if (arg.substr(0, 1) == "-") return usage(fmt::format("unknown option {}", arg));
    options.archives.emplace_back(arg);
  }
  // Checked after the loop, since options and archives may come in any order.
  if (options.outputDir.empty()) return usage("--output is required");
  if (options.archives.empty()) return usage("no archive given");

  // Off Debian no release is this host's: every one is kept.
  options.debianRelease = release ? *release : scrutel::DpkgDatabase().Ecosystem();
  // Notes go to standard error, which leaves standard output to the closing summary.
  options.note = [](std::string_view line) { fmt::print(stderr, "quorbit-vulndb: {}\n", line); };

  // Wrong arguments have been turned away by now; a failure from here on, including no entry found
  // for any name, ends with status 1.
  auto summary = scrutel::BuildMirror(options);
  if (!summary) {
    fmt::print(stderr, "quorbit-vulndb: {}\n", summary.Err());
    return 1;
  }
  // Skipped entries are reported but do not change the status, which stays 0 once the database is
  // written.
  if (summary->skipped > 0) {
    fmt::print(stderr, "quorbit-vulndb: skipped {} entries that could not be used (see above)\n",
               summary->skipped);
  }
  fmt::print("quorbit-vulndb: {} entries for {} packages in {}\n", summary->entries,
             summary->packages, options.outputDir);
  return 0;
}
