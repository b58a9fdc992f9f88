/*
 * Builds a directory database from OSV export archives, keeping only entries that concern the
 * wanted names. BuildMirror first reads all archives into one Chosen value, and touches the output
 * directory only when that succeeded and something was kept. It then writes the entry files, the
 * db.json note and the module index, and last deletes entry files no longer listed. That order
 * matters: a reader holding the old or the new index should find the files it names until the new
 * index is in place.
 */
#include "scrutel/vulndb_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/unique_handle.h"
#include "scrutel/entry_name.h"
#include "scrutel/file_io.h"
#include "scrutel/osv.h"

namespace scrutel {

namespace {

// 16 << 20 is 16777216 bytes. The limit bounds the memory one archive member can take while it is
// unpacked.
constexpr size_t kMaxEntrySize = 16 << 20;  // a single OSV document is a few kilobytes

// Only the entry's side is put in upper case, so `type` must be given in upper case.
bool hasRange(const OSVAffected& affected, std::string_view type) {
  for (const auto& range : affected.ranges) {
    if (base::AsciiUpper(range.type) == type) return true;
  }
  return false;
}

// The colon is part of the prefix, so "Debian:12" matches but a longer word that merely starts
// with "Debian" does not.
bool isDebian(const std::string& ecosystem) {
  return ecosystem == "Debian" || ecosystem.rfind("Debian:", 0) == 0;
}

// A release-bound Debian ecosystem ("Debian:12"), not the bare "Debian".
bool isDebianRelease(const std::string& ecosystem) { return ecosystem.rfind("Debian:", 0) == 0; }

// An entry under the bare "Debian" names no release and passes whatever release is wanted; a
// release-bound one must match exactly.
bool isWantedRelease(const std::string& ecosystem, const MirrorOptions& options) {
  return options.debianRelease.empty() || !isDebianRelease(ecosystem) ||
         ecosystem == options.debianRelease;
}

// The index names under which the check looks the entry up.
std::set<std::string> chosenNames(const OSVEntry& entry, const MirrorOptions& options) {
  std::set<std::string> names;
  for (const auto& affected : entry.affected) {
    const std::string& name = affected.package.name;
    // The ecosystem decides which set of names and which kind of range count: Debian packages need
    // ECOSYSTEM ranges, the others SEMVER ranges. A name without a range of its kind is not
    // chosen, even if it is listed.
    if (isDebian(affected.package.ecosystem)) {
      if (options.debianSources.count(name) > 0 && hasRange(affected, "ECOSYSTEM") &&
          isWantedRelease(affected.package.ecosystem, options)) {
        names.insert(name);
      }
    } else if (options.upstreamNames.count(name) > 0 && hasRange(affected, "SEMVER")) {
      names.insert(name);
    }
  }
  return names;
}

base::Error archiveError(archive* a, const std::string& path) {
  // The text belongs to the archive handle, so it is copied into the error while the handle is
  // still open.
  const char* text = archive_error_string(a);
  return base::Errorf("read {}: {}", path, text != nullptr ? text : "unknown archive error");
}

struct Document {
  std::string fileName;
  std::string text;
};

// Gathers the results of all archives. The index and the documents go together: an identifier
// enters the index only when its document is stored too.
struct Chosen {
  // Keyed by identifier, so an entry found in several archives is kept once, with the text read
  // last.
  std::map<std::string, Document> documents;           // id → file
  std::map<std::string, std::set<std::string>> index;  // name → ids
  std::set<std::string> ecosystems;                    // the Debian releases kept
  size_t skipped = 0;
};

// An identifier as a note shows it: a long one cut short.
std::string shortID(const std::string& id) {
  constexpr size_t kShown = 40;
  if (id.size() <= kShown) return base::Quote(id);
  return base::Quote(id.substr(0, kShown)) + "…";
}

// Counts the member even when no note function is set. It only reports; the caller must go on to
// the next member itself.
void skip(const MirrorOptions& options, Chosen& chosen, const std::string& path,
          const std::string& member, const std::string& why) {
  ++chosen.skipped;
  if (options.note) options.note(fmt::format("{}: skipped {}: {}", path, member, why));
}

// Adds to what earlier archives left in `chosen`. After an error `chosen` may be partly filled,
// and BuildMirror gives it up without writing.
base::Error readArchive(const std::string& path, const MirrorOptions& options, Chosen& chosen) {
  const base::UniqueHandle<archive, archive_read_free> a(archive_read_new());
  if (!a) return base::Error::New("cannot create an archive reader");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archiveError(a.get(), path);
  }
  archive_entry* entry = nullptr;
  size_t members = 0;                  // the OSV documents in the archive
  std::set<std::string> releasesSeen;  // the Debian releases its entries name
  bool wantedSeen = false;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable header, so reading goes on; other results end the whole
    // archive.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get(), path);
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (archive_entry_filetype(entry) != AE_IFREG || name.size() < 5 ||
        name.substr(name.size() - 5) != ".json") {
      continue;  // the next header skips the data
    }
    // Counted before the size and decoding checks, so an archive whose documents are all skipped
    // is not reported as holding none.
    ++members;
    std::string text;
    char buf[65536];
    bool tooLarge = false;
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return archiveError(a.get(), path);
      // Tested before appending, so the text never grows past the limit; a document of exactly
      // that size is still accepted.
      if (text.size() + static_cast<size_t>(n) > kMaxEntrySize) {
        tooLarge = true;
        break;  // the next header skips the rest
      }
      text.append(buf, static_cast<size_t>(n));
    }
    if (tooLarge) {
      skip(options, chosen, path, name, fmt::format("larger than {} bytes", kMaxEntrySize));
      continue;
    }
    nlohmann::json doc;
    OSVEntry decoded;
    base::Error err = ParseJSON(text, doc);
    if (!err) err = DecodeEntry(doc, decoded);
    if (err) {
      skip(options, chosen, path, name, err.Message());
      continue;
    }
    // Releases are noted before the choice by name. An archive for the right release that has
    // nothing for these components is thus accepted, not refused as being for another release.
    for (const auto& affected : decoded.affected) {
      if (!isDebianRelease(affected.package.ecosystem)) continue;
      releasesSeen.insert(affected.package.ecosystem);
      if (affected.package.ecosystem == options.debianRelease) wantedSeen = true;
    }
    const std::set<std::string> names = chosenNames(decoded, options);
    // An entry for other packages is the normal case in an export and does not count as skipped.
    if (names.empty()) continue;
    // Worked out before the index is touched, so an identifier that gives no file name never gets
    // listed. Being after the choice by name, it raises notes only for entries that matter.
    auto fileName = EntryFileName(decoded.id);
    if (!fileName) {
      skip(options, chosen, path, name,
           fmt::format("identifier {}: {}", shortID(decoded.id), fileName.Err()));
      continue;
    }
    for (const auto& n : names) chosen.index[n].insert(decoded.id);
    // One entry can affect several releases and packages; only the releases of chosen names that
    // pass the filter are recorded for db.json.
    for (const auto& affected : decoded.affected) {
      const std::string& ecosystem = affected.package.ecosystem;
      if (isDebianRelease(ecosystem) && isWantedRelease(ecosystem, options) &&
          names.count(affected.package.name) > 0) {
        chosen.ecosystems.insert(ecosystem);
      }
    }
    // The original text is kept, not a new encoding of the decoded entry, so the written file has
    // the same bytes as the archive member.
    chosen.documents[decoded.id] = Document{std::move(fileName).Value(), std::move(text)};
  }
  if (members == 0) return base::Errorf("read {}: the archive holds no OSV entry", path);
  // With Debian:12 wanted, an archive naming only Debian:11 is refused. One without any
  // release-bound entry, such as an export of another ecosystem, passes because releasesSeen is
  // empty.
  if (!options.debianRelease.empty() && !releasesSeen.empty() && !wantedSeen) {
    std::string seen;
    for (const auto& release : releasesSeen) seen += (seen.empty() ? "" : ", ") + release;
    return base::Errorf(
        "read {}: its Debian entries are for {}, not for {}; choose the release with --release "
        "or --any-release",
        path, seen, options.debianRelease);
  }
  return {};
}

// Writes `text` to `path` through a temporary file and a rename, so that a
// reader sees the old text or the new one, even after a crash.
base::Error replaceFile(const std::string& path, const std::string& text,
                        const MirrorOptions& options) {
  return base::WriteFileAtomically(path, text,
                                   base::AtomicWriteOptions{.mode = 0644,
                                                            .tempPrefix = {},
                                                            .reasons = base::ReasonCase::kAsSystem,
                                                            .contexts = {},
                                                            .random = options.tempNumbers});
}

// Removes the entry files that the new index does not list.
base::Error pruneEntries(const std::string& dir, const std::set<std::string>& kept) {
  const base::UniqueHandle<DIR, closedir> d(::opendir(dir.c_str()));
  if (!d) {
    // errno is saved first, because building the message may allocate and change it.
    const int err = errno;
    return base::SystemError("opendir " + dir, err);
  }
  // Names are collected before anything is deleted, so the directory does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string name = entry->d_name;
    // Files without the .json ending are left alone, whatever put them there.
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    if (kept.count(name) == 0) stale.push_back(name);
  }
  for (const auto& name : stale) {
    const std::string path = dir + "/" + name;
    // A file that has already gone is as good as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return base::SystemError("unlink " + path, err);
    }
  }
  return {};
}

}  // namespace

base::Result<MirrorSummary> BuildMirror(const MirrorOptions& options) {
  if (options.outputDir.empty()) return base::Error::New("no output directory");
  Chosen chosen;
  // The first unreadable or refused archive ends the build here, with the output directory
  // untouched.
  for (const auto& path : options.archives) {
    if (auto err = readArchive(path, options, chosen)) return err;
  }
  if (chosen.documents.empty()) {
    return base::Errorf(
        "no entry in the archives for any of the {} names of this build; {} is left as it was",
        options.upstreamNames.size() + options.debianSources.size(), options.outputDir);
  }

  const std::string idDir = options.outputDir + "/ID";
  const std::string indexDir = options.outputDir + "/index";
  for (const auto& dir : {idDir, indexDir}) {
    if (auto err = MakeDirs(dir, 0755)) return err;
  }
  // File names rather than identifiers, since pruneEntries compares them with what it finds in the
  // directory.
  std::set<std::string> kept;
  for (const auto& [id, document] : chosen.documents) {
    const std::string path = idDir + "/" + document.fileName;
    kept.insert(document.fileName);
    std::string current;
    // A failed read tests true, so a missing or unreadable file is written anew. A file with the
    // same bytes is left alone, yet is already in `kept` and survives the pruning.
    if (!ReadWholeFile(path, current) && current == document.text) continue;  // keeps its time
    if (auto err = replaceFile(path, document.text, options)) return err;
  }
  nlohmann::ordered_json about = {{"ecosystems", chosen.ecosystems}};
  // Written before the module index, so that index remains the last file to be replaced.
  if (auto err = replaceFile(indexDir + "/db.json", about.dump(1) + "\n", options)) return err;
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  // Maps and sets iterate in sorted order, so the same input gives the same text. A name with one
  // identifier X becomes {"path": name, "vulns": [{"id": X}]}.
  for (const auto& [name, ids] : chosen.index) {
    nlohmann::ordered_json vulns = nlohmann::ordered_json::array();
    for (const auto& id : ids) vulns.push_back({{"id", id}});
    index.push_back({{"path", name}, {"vulns", std::move(vulns)}});
  }
  // Always written: its modification time tells the database's age.
  if (auto err = replaceFile(indexDir + "/modules.json", index.dump(1) + "\n", options)) {
    return err;
  }
  // Runs only once the new index is in place; earlier, a reader of the old index could be sent to
  // a deleted file. An error here is returned although the new database is already written.
  if (auto err = pruneEntries(idDir, kept)) return err;
  return MirrorSummary{.entries = chosen.documents.size(),
                       .packages = chosen.index.size(),
                       .skipped = chosen.skipped};
}

}  // namespace scrutel
