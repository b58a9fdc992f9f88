/*
 * Looks components up in an OSV database over HTTP. LookupEach loads the module index, follows
 * each component to its listed entries and turns those that affect its version into findings.
 * Index and entries take the same path: memory, then disk, then a request carrying the cached
 * copy's validator, so a cached copy is used once the server has answered that it is unchanged.
 * Fresh replies go back to both caches. The mutex guards the in-memory copies and is not held
 * during a request.
 */
#include "scrutel/source_http.h"

#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "scrutel/debian_match.h"
#include "scrutel/entry_name.h"
#include "scrutel/version_match.h"

#ifndef QUORBIT_VULNDB_URL
#define QUORBIT_VULNDB_URL "https://vuln.go.dev"
#endif

namespace scrutel {

const char* const DefaultBaseURL = QUORBIT_VULNDB_URL;

base::Result<std::vector<Finding>> HTTPSource::Lookup(const base::Context& ctx,
                                                      const std::vector<Module>& modules) {
  auto looked = LookupEach(ctx, modules);
  if (!looked) return looked.Err();
  // One unreadable entry discards the findings as well. Failures are kept in the order they were
  // met, so the error names the first.
  if (!looked->failed.empty()) {
    const FailedLookup& first = looked->failed.front();
    return base::Wrapf(first.err, "load vulnerability {}", first.id);
  }
  return std::move(looked->findings);
}

base::Result<Lookups> HTTPSource::LookupEach(const base::Context& ctx,
                                             const std::vector<Module>& modules) {
  // An empty list succeeds without a request.
  if (modules.empty()) return Lookups{};
  const std::string base = EffectiveBaseURL(baseURL);

  auto index = loadModuleIndex(ctx, base);
  if (!index) return base::Wrap("load module index", index.Err());

  std::unordered_map<std::string, const IndexModuleEntry*> byPath;
  // The pointers refer into index, which must stay unchanged for the rest of the lookup. If a path
  // is listed twice, the later element wins.
  for (const auto& item : *index) byPath[item.path] = &item;

  // An identifier listed for several components is fetched once per lookup,
  // and one that failed is tried once.
  std::unordered_map<std::string, OSVEntry> fetched;
  std::set<std::string> failedIDs;
  Lookups out;
  std::vector<Finding> findings;
  std::vector<bool> upstream;  // per finding: from an upstream name's SEMVER ranges
  std::set<std::string> settled;
  for (const auto& module : modules) {
    // Without a version there is nothing to compare with an entry's ranges.
    if (module.path.empty() || module.version.empty()) continue;
    auto found = byPath.find(module.path);
    if (found == byPath.end()) continue;
    for (const auto& vuln : found->second->vulns) {
      if (failedIDs.count(vuln.id) > 0) continue;
      auto it = fetched.find(vuln.id);
      if (it == fetched.end()) {
        auto entry = loadEntry(ctx, base, vuln.id);
        if (!entry) {
          // Past the lookup's end every further entry would fail the same way.
          if (ctx.Err()) return base::Wrapf(entry.Err(), "load vulnerability {}", vuln.id);
          failedIDs.insert(vuln.id);
          out.failed.push_back(FailedLookup{.id = vuln.id, .err = entry.Err()});
          continue;
        }
        it = fetched.emplace(vuln.id, std::move(entry).Value()).first;
      }
      // References to unordered_map elements survive later insertions, so this one stays valid
      // even if the map rehashes.
      const OSVEntry& entry = it->second;
      // A withdrawn entry gives no finding and, as this comes before the matching, settles nothing
      // either.
      if (!entry.withdrawn.empty()) continue;
      bool affected = false;
      if (module.ecosystem.empty()) {
        affected = IsModuleVersionAffected(module.path, module.version, entry);
      } else {
        affected = IsDebianPackageAffected(module, entry);
        // The entry is about this package but does not affect the installed version. Its names are
        // collected so that upstream findings for the same vulnerability can be dropped below.
        if (!affected && NamesDebianPackage(module, entry)) settled.merge(EntryNames(entry));
      }
      if (!affected) continue;
      findings.push_back(Finding{
          .id = entry.id,
          .module = module.path,
          .version = module.version,
          .summary = std::string(base::TrimSpace(entry.summary)),
          .details = std::string(base::TrimSpace(entry.details)),
          .aliases = entry.aliases,
          .references = ExtractReferences(entry),
          .severity = ExtractSeverity(entry),
      });
      // Must be pushed together with the finding, since upstream[i] describes findings[i].
      upstream.push_back(module.ecosystem.empty());
    }
  }
  // An upstream entry that the distribution lists as fixed in its installed
  // package is no finding: the fix came as a patch, the upstream version stayed.
  for (size_t i = 0; i < findings.size(); ++i) {
    // Needs a second pass: RuntimeModules lists Debian packages last, so settled is complete only
    // after the loop above. Findings from a Debian package are kept regardless.
    if (!upstream[i] || !IsSettled(findings[i], settled)) {
      out.findings.push_back(std::move(findings[i]));
    }
  }
  return out;
}

base::Result<std::vector<IndexModuleEntry>> HTTPSource::loadModuleIndex(const base::Context& ctx,
                                                                        const std::string& base) {
  std::optional<std::vector<IndexModuleEntry>> local;
  std::string validator;
  {
    base::MutexLock lock(mu_);
    // Copied under the lock together with its validator, so the request can run unlocked while
    // another task replaces the cache.
    if (cachedIndex_) local = CloneIndex(*cachedIndex_);
    validator = indexLastModified_;
  }
  if (!local) {
    if (auto disk = readIndexCache()) {
      local = std::move(disk->first);
      validator = disk->second;
      base::MutexLock lock(mu_);
      // Another task may have filled the cache while the disk was read; its index then stays, and
      // this call goes on with its own copy and matching validator.
      if (!cachedIndex_) {
        cachedIndex_ = CloneIndex(*local);
        indexLastModified_ = validator;
      }
    }
  }

  std::vector<IndexModuleEntry> decoded;
  auto got = GetJSON(ctx, client, requestTimeout, Locate(base, "index", "modules.json"), validator,
                     [&](const nlohmann::json& doc) { return DecodeModuleIndex(doc, decoded); });
  // A failed request fails the load even when a cached index exists; there is no fallback to it.
  if (got.err) return got.err;
  if (got.notModified) {
    if (!local) {
      return base::Error::New(
          "server returned not modified but no cached module index is available");
    }
    return std::move(*local);
  }
  // A reply without a modification time keeps the validator that was sent with the request.
  const std::string newValidator = got.lastModified.empty() ? validator : got.lastModified;
  {
    base::MutexLock lock(mu_);
    // Index and validator change under one lock, so a reader cannot pair one with the other's
    // predecessor.
    cachedIndex_ = CloneIndex(decoded);
    indexLastModified_ = newValidator;
    if (!cachedEntries_) cachedEntries_.emplace();
  }
  writeCache("index_modules.json", newValidator, got.body);
  return decoded;
}

base::Result<OSVEntry> HTTPSource::loadEntry(const base::Context& ctx, const std::string& base,
                                             const std::string& id) {
  std::optional<CachedEntry> cached;
  {
    base::MutexLock lock(mu_);
    if (cachedEntries_) {
      auto it = cachedEntries_->find(id);
      if (it != cachedEntries_->end()) cached = it->second;
    }
  }
  if (!cached) {
    if (auto disk = readEntryCache(id)) {
      // The disk copy enters memory before the request, so it need not be read again even if the
      // request fails.
      cached = CachedEntry{std::move(disk->first), std::move(disk->second)};
      base::MutexLock lock(mu_);
      if (!cachedEntries_) cachedEntries_.emplace();
      (*cachedEntries_)[id] = *cached;
    }
  }

  auto fileName = EntryFileName(id);
  // LookupEach records this as one failed entry and goes on with the others, unless the context
  // has ended.
  if (!fileName) return fileName.Err();
  OSVEntry decoded;
  auto got = GetJSON(ctx, client, requestTimeout, Locate(base, "ID", *fileName),
                     cached ? cached->lastModified : std::string(),
                     [&](const nlohmann::json& doc) { return DecodeEntry(doc, decoded); });
  if (got.err) return got.err;
  const std::string validator =
      !got.lastModified.empty() ? got.lastModified : (cached ? cached->lastModified : "");
  if (got.notModified && cached) return std::move(cached->entry);
  {
    base::MutexLock lock(mu_);
    if (!cachedEntries_) cachedEntries_.emplace();
    (*cachedEntries_)[id] = CachedEntry{decoded, validator};
  }
  writeCache(EntryCacheName(id), validator, got.body);
  return decoded;
}

std::string EffectiveBaseURL(const std::string& baseURL) {
  // Trailing slashes are cut off, so "db" and "db//" name the same base.
  std::string base = baseURL.empty() ? std::string(DefaultBaseURL) : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Separators and colons become underscores to keep the name a single path element: "A/B:1" gives
// "id_A_B_1.json".
std::string EntryCacheName(const std::string& id) {
  std::string name = "id_" + id + ".json";
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name;
}

// The entry's own scores come first, then the affected packages in order, with cvss before the
// word within each. A word in the first package therefore wins over a vector in the second. Empty
// when none is given, which FindingSeverityScore rates 0.
std::string ExtractSeverity(const OSVEntry& entry) {
  for (const auto& severity : entry.severity) {
    if (!base::TrimSpace(severity.score).empty()) return severity.score;
  }
  for (const auto& affected : entry.affected) {
    if (auto cvss = base::TrimSpace(affected.databaseSpecific.cvss); !cvss.empty()) {
      return std::string(cvss);
    }
    if (auto word = base::TrimSpace(affected.databaseSpecific.severity); !word.empty()) {
      return std::string(word);
    }
  }
  return {};
}

std::vector<std::string> ExtractReferences(const OSVEntry& entry) {
  std::vector<std::string> urls;
  for (const auto& ref : entry.references) {
    // References without a URL are left out, so positions can differ from those in the entry.
    if (!ref.url.empty()) urls.push_back(ref.url);
  }
  return urls;
}

std::vector<IndexModuleEntry> CloneIndex(const std::vector<IndexModuleEntry>& index) {
  return index;  // value semantics: the copy shares nothing
}

}  // namespace scrutel
