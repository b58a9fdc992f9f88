#include "scrutel/vulndb_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/system_error.h"
#include "scrutel/file_io.h"
#include "scrutel/osv.h"

namespace scrutel {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr size_t kMaxEntrySize = 16 << 20;  // a single OSV document is a few kilobytes

// Identifiers become file names; one from an archive must not leave ID/.
bool isSafeID(const std::string& id) {
  return !id.empty() && id.front() != '.' && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

bool hasRange(const OsvAffected& affected, std::string_view type) {
  for (const auto& range : affected.Ranges) {
    if (base::AsciiUpper(range.Type) == type) return true;
  }
  return false;
}

bool isDebian(const std::string& ecosystem) {
  return ecosystem == "Debian" || ecosystem.rfind("Debian:", 0) == 0;
}

// The index names under which the check looks the entry up.
std::set<std::string> chosenNames(const OsvEntry& entry, const MirrorOptions& options) {
  std::set<std::string> names;
  for (const auto& affected : entry.Affected) {
    const std::string& name = affected.Package.Name;
    if (isDebian(affected.Package.Ecosystem)) {
      if (options.DebianSources.count(name) > 0 && hasRange(affected, "ECOSYSTEM")) {
        names.insert(name);
      }
    } else if (options.UpstreamNames.count(name) > 0 && hasRange(affected, "SEMVER")) {
      names.insert(name);
    }
  }
  return names;
}

base::Error archiveError(archive* a, const std::string& path) {
  const char* text = archive_error_string(a);
  return base::Errorf("read {}: {}", path, text != nullptr ? text : "unknown archive error");
}

struct Chosen {
  std::map<std::string, std::string> documents;        // id → text
  std::map<std::string, std::set<std::string>> index;  // name → ids
};

base::Error readArchive(const std::string& path, const MirrorOptions& options, Chosen& chosen) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::Error::New("cannot create an archive reader");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archiveError(a.get(), path);
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get(), path);
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || name.size() < 5 ||
        name.substr(name.size() - 5) != ".json") {
      continue;  // the next header skips the data
    }
    std::string text;
    char buf[65536];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return archiveError(a.get(), path);
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxEntrySize) return base::Errorf("read {}: {} is too large", path, name);
    }
    nlohmann::json doc;
    OsvEntry decoded;
    base::Error err = ParseJSON(text, doc);
    if (!err) err = DecodeEntry(doc, decoded);
    if (err) return base::Errorf("read {}: {}: {}", path, name, err);
    const std::set<std::string> names = chosenNames(decoded, options);
    if (names.empty()) continue;
    if (!isSafeID(decoded.ID)) {
      return base::Errorf("read {}: {}: unusable identifier {}", path, name, decoded.ID);
    }
    for (const auto& n : names) chosen.index[n].insert(decoded.ID);
    chosen.documents[decoded.ID] = std::move(text);
  }
  return {};
}

// Writes `text` to `path` through a temporary file and a rename, so that a
// reader sees the old text or the new one.
base::Error replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  if (auto err = WriteWholeFile(temporary, text, 0644)) return err;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return base::SystemError("rename " + temporary, err);
  }
  return {};
}

// Removes the entry files that the new index does not list.
base::Error pruneEntries(const std::string& dir, const std::map<std::string, std::string>& kept) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    const int err = errno;
    return base::SystemError("opendir " + dir, err);
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string name = entry->d_name;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    if (kept.count(name.substr(0, name.size() - 5)) == 0) stale.push_back(name);
  }
  for (const auto& name : stale) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return base::SystemError("unlink " + path, err);
    }
  }
  return {};
}

}  // namespace

base::Result<MirrorSummary> BuildMirror(const MirrorOptions& options) {
  if (options.OutputDir.empty()) return base::Error::New("no output directory");
  Chosen chosen;
  for (const auto& path : options.Archives) {
    if (auto err = readArchive(path, options, chosen)) return err;
  }

  const std::string idDir = options.OutputDir + "/ID";
  const std::string indexDir = options.OutputDir + "/index";
  for (const auto& dir : {idDir, indexDir}) {
    if (auto err = MakeDirs(dir, 0755)) return err;
  }
  for (const auto& [id, text] : chosen.documents) {
    const std::string path = idDir + "/" + id + ".json";
    std::string current;
    if (!ReadWholeFile(path, current) && current == text) continue;  // keeps its time
    if (auto err = replaceFile(path, text)) return err;
  }
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  for (const auto& [name, ids] : chosen.index) {
    nlohmann::ordered_json vulns = nlohmann::ordered_json::array();
    for (const auto& id : ids) vulns.push_back({{"id", id}});
    index.push_back({{"path", name}, {"vulns", std::move(vulns)}});
  }
  // Always written: its modification time tells the database's age.
  if (auto err = replaceFile(indexDir + "/modules.json", index.dump(1) + "\n")) return err;
  if (auto err = pruneEntries(idDir, chosen.documents)) return err;
  return MirrorSummary{.Entries = chosen.documents.size(), .Packages = chosen.index.size()};
}

}  // namespace scrutel
