/*
 * Maps files to the Debian packages that ship them by reading dpkg's own text files below a root
 * directory. PackagesOwning works in two passes: the info lists give an owner's name for a file,
 * then the status file, parsed once, supplies that owner's installed version and source package.
 * Ecosystem is separate and reads os-release to name the release. An object holds nothing but its
 * root path, so the methods read from disk at every call and need no particular order.
 */
#include "scrutel/dpkg_database.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "base/strings.h"
#include "base/system_error.h"
#include "base/unique_handle.h"
#include "scrutel/file_io.h"

namespace scrutel {

namespace {

constexpr std::string_view kInfoDir = "var/lib/dpkg/info";
constexpr std::string_view kStatusFile = "var/lib/dpkg/status";
constexpr std::string_view kListSuffix = ".list";

// The directories that the merged /usr turned into links to their /usr twins.
constexpr std::string_view kMergedDirs[] = {"/bin/",   "/sbin/",  "/lib/",
                                            "/lib32/", "/lib64/", "/libx32/"};

// Calls `each` with every line of `text`.
template <typename F>
void forEachLine(std::string_view text, F&& each) {
  // The last line is passed on even when it lacks a newline, and a final newline adds no empty
  // line: "a\nb\n" and "a\nb" both give "a" and "b". The lines are views into `text`, so they live
  // no longer than its buffer.
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The value of an os-release assignment, without its quotes.
std::string unquote(std::string_view value) {
  value = base::TrimSpace(value);
  // The size check keeps a single quote character from counting as both the opening and the
  // closing one. Unpaired or mixed quotes stay in the value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// "pkg" or "pkg:arch", as the .list files of multi-arch packages are named.
struct Owner {
  std::string package;
  std::string architecture;  // empty: any
};

// The name must end in ".list", which the caller has checked. "curl.list" gives curl with no
// architecture, "libc6:amd64.list" gives libc6 and amd64.
Owner ownerFromListName(std::string_view name) {
  name.remove_suffix(kListSuffix.size());
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return {std::string(name), {}};
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

// One stanza of the status file, the fields the lookup needs.
struct Stanza {
  std::string package;
  std::string architecture;
  std::string version;
  std::string source;
  std::string status;
};

std::vector<Stanza> parseStatus(std::string_view text) {
  std::vector<Stanza> stanzas;
  Stanza current;
  // A stanza without a Package field is dropped, so several blank lines in a row add nothing. The
  // reset is needed after the move and keeps one stanza's fields from leaking into the next.
  const auto flush = [&] {
    if (!current.package.empty()) stanzas.push_back(std::move(current));
    current = Stanza{};
  };
  forEachLine(text, [&](std::string_view line) {
    if (base::TrimSpace(line).empty()) {
      flush();
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') return;  // a continuation line
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The split is at the first colon, so an epoch stays in the value: "Version: 1:2.3-1" gives
    // "1:2.3-1".
    const std::string_view field = line.substr(0, colon);
    const std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (base::EqualFoldAscii(field, "Package")) current.package = value;
    if (base::EqualFoldAscii(field, "Architecture")) current.architecture = value;
    if (base::EqualFoldAscii(field, "Version")) current.version = value;
    if (base::EqualFoldAscii(field, "Source")) current.source = value;
    if (base::EqualFoldAscii(field, "Status")) current.status = value;
  });
  // The last stanza may end with the text instead of a blank line.
  flush();
  return stanzas;
}

// "Source: name" or "Source: name (version)" when the source's version
// differs from the binary's (a binary-only rebuild, "+b1").
DebianPackage packageOf(const Stanza& s) {
  // Without a Source field the source package has the binary's own name and version, so these are
  // the starting values.
  DebianPackage p{.package = s.package,
                  .architecture = s.architecture,
                  .version = s.version,
                  .source = s.package,
                  .sourceVersion = s.version};
  std::string_view source = base::TrimSpace(s.source);
  if (source.empty()) return p;
  const auto paren = source.find('(');
  if (paren != std::string_view::npos && source.back() == ')') {
    // The length leaves out both parentheses: in "glibc (2.36-9)" the "(" is at 6 and the size is
    // 14, so 6 characters from position 7 give "2.36-9".
    p.sourceVersion =
        std::string(base::TrimSpace(source.substr(paren + 1, source.size() - paren - 2)));
    source = base::TrimSpace(source.substr(0, paren));
  }
  p.source = std::string(source);
  return p;
}

// The status is three words, such as "install ok installed". The space in the compared suffix
// matters: it rejects "not-installed" and "half-installed", which also end in "installed".
bool installed(const Stanza& s) {
  return s.status.size() >= 10 && s.status.substr(s.status.size() - 10) == " installed";
}

}  // namespace

// The slash that ends each directory keeps "/lib64/x" from matching "/lib/". "/usr/lib/x" loses
// its first 4 characters and gives "/lib/x"; a path outside these directories has itself as its
// sole name.
std::vector<std::string> MergedUsrNames(const std::string& file) {
  std::vector<std::string> names = {file};
  for (const std::string_view dir : kMergedDirs) {
    if (file.rfind(dir, 0) == 0) names.push_back("/usr" + file);
    if (file.rfind("/usr" + std::string(dir), 0) == 0) names.push_back(file.substr(4));
  }
  return names;
}

// Trailing slashes go so that path() can put in exactly one; a root of "/" is kept and handled
// there.
DpkgDatabase::DpkgDatabase(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string DpkgDatabase::path(const std::string& relative) const {
  return root_ == "/" ? "/" + relative : root_ + "/" + relative;
}

std::string DpkgDatabase::Ecosystem() const {
  std::string text;
  if (ReadWholeFile(path("etc/os-release"), text)) {
    // ReadWholeFile appends, so what a failed read left behind must go before the second file is
    // tried.
    text.clear();
    if (ReadWholeFile(path("usr/lib/os-release"), text)) return {};
  }
  std::string id;
  std::string versionID;
  forEachLine(text, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    if (key == "ID") id = unquote(line.substr(eq + 1));
    if (key == "VERSION_ID") versionID = unquote(line.substr(eq + 1));
  });
  // Both keys are required: a Debian system whose file has no VERSION_ID gets no ecosystem, while
  // ID=debian with VERSION_ID="12" gives "Debian:12".
  if (id != "debian" || versionID.empty()) return {};
  return "Debian:" + versionID;
}

base::Result<std::vector<std::optional<DebianPackage>>> DpkgDatabase::PackagesOwning(
    const std::vector<std::string>& files) const {
  std::unordered_map<std::string, size_t> wanted;  // any name of a file → its index
  for (size_t i = 0; i < files.size(); ++i) {
    for (auto& name : MergedUsrNames(files[i])) wanted.emplace(std::move(name), i);
  }
  std::vector<std::optional<Owner>> owners(files.size());

  const std::string infoDir = path(std::string(kInfoDir));
  const base::UniqueHandle<DIR, closedir> dir(::opendir(infoDir.c_str()));
  if (!dir) {
    // errno is saved first because building the message may change it.
    const int err = errno;
    return base::SystemError("opendir " + infoDir, err);
  }
  size_t found = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // The size test comes first so that the subtraction cannot wrap around; it also skips a file
    // named just ".list".
    if (name.size() <= kListSuffix.size() ||
        name.substr(name.size() - kListSuffix.size()) != kListSuffix) {
      continue;
    }
    std::string text;
    // A package being removed meanwhile takes its list with it.
    if (ReadWholeFile(infoDir + "/" + std::string(name), text)) continue;
    forEachLine(text, [&](std::string_view line) {
      const auto hit = wanted.find(std::string(line));
      // The first list that names a file decides its owner. Skipping files that have one also
      // keeps `found` a count of distinct indexes, which the early end of the scan relies on.
      if (hit == wanted.end() || owners[hit->second]) return;
      owners[hit->second] = ownerFromListName(name);
      ++found;
    });
    if (found == files.size()) break;
  }

  std::vector<std::optional<DebianPackage>> packages(files.size());
  // With no owner found the status file is not needed, so failing to read it is no error in this
  // case.
  if (found == 0) return packages;
  std::string status;
  if (auto err = ReadWholeFile(path(std::string(kStatusFile)), status)) return err;
  const std::vector<Stanza> stanzas = parseStatus(status);
  for (size_t i = 0; i < files.size(); ++i) {
    if (!owners[i]) continue;
    for (const Stanza& s : stanzas) {
      // One package name can have several stanzas, one for each architecture. An architecture from
      // the list's name selects among them; without it the first installed stanza is taken. If
      // none fits, the file's result stays empty.
      if (s.package != owners[i]->package || !installed(s)) continue;
      if (!owners[i]->architecture.empty() && s.architecture != owners[i]->architecture) continue;
      packages[i] = packageOf(s);
      break;
    }
  }
  return packages;
}

}  // namespace scrutel
