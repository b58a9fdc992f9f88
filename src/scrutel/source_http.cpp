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
  if (!looked->Failed.empty()) {
    const FailedLookup& first = looked->Failed.front();
    return base::Wrapf(first.Err, "load vulnerability {}", first.ID);
  }
  return std::move(looked->Findings);
}

base::Result<Lookups> HTTPSource::LookupEach(const base::Context& ctx,
                                             const std::vector<Module>& modules) {
  if (modules.empty()) return Lookups{};
  const std::string base = EffectiveBaseURL(BaseURL);
  const HTTPClient& client = Client;

  auto index = loadModuleIndex(ctx, client, base);
  if (!index) return base::Wrap("load module index", index.Err());

  std::unordered_map<std::string, const IndexModuleEntry*> byPath;
  for (const auto& item : *index) byPath[item.Path] = &item;

  // An identifier listed for several components is fetched once per lookup,
  // and one that failed is tried once.
  std::unordered_map<std::string, OsvEntry> fetched;
  std::set<std::string> failedIDs;
  Lookups out;
  std::vector<Finding> findings;
  std::vector<bool> upstream;  // per finding: from an upstream name's SEMVER ranges
  std::set<std::string> settled;
  for (const auto& module : modules) {
    if (module.Path.empty() || module.Version.empty()) continue;
    auto found = byPath.find(module.Path);
    if (found == byPath.end()) continue;
    for (const auto& vuln : found->second->Vulns) {
      if (failedIDs.count(vuln.ID) > 0) continue;
      auto it = fetched.find(vuln.ID);
      if (it == fetched.end()) {
        auto entry = loadEntry(ctx, client, base, vuln.ID);
        if (!entry) {
          // Past the lookup's end every further entry would fail the same way.
          if (ctx.Err()) return base::Wrapf(entry.Err(), "load vulnerability {}", vuln.ID);
          failedIDs.insert(vuln.ID);
          out.Failed.push_back(FailedLookup{.ID = vuln.ID, .Err = entry.Err()});
          continue;
        }
        it = fetched.emplace(vuln.ID, std::move(entry).Value()).first;
      }
      const OsvEntry& entry = it->second;
      if (!entry.Withdrawn.empty()) continue;
      bool affected = false;
      if (module.Ecosystem.empty()) {
        affected = IsModuleVersionAffected(module.Path, module.Version, entry);
      } else {
        affected = IsDebianPackageAffected(module, entry);
        if (!affected && NamesDebianPackage(module, entry)) settled.merge(EntryNames(entry));
      }
      if (!affected) continue;
      findings.push_back(Finding{
          .ID = entry.ID,
          .Module = module.Path,
          .Version = module.Version,
          .Summary = std::string(base::TrimSpace(entry.Summary)),
          .Details = std::string(base::TrimSpace(entry.Details)),
          .Aliases = entry.Aliases,
          .References = ExtractReferences(entry),
          .Severity = ExtractSeverity(entry),
      });
      upstream.push_back(module.Ecosystem.empty());
    }
  }
  // An upstream entry that the distribution lists as fixed in its installed
  // package is no finding: the fix came as a patch, the upstream version stayed.
  for (size_t i = 0; i < findings.size(); ++i) {
    if (!upstream[i] || !IsSettled(findings[i], settled)) {
      out.Findings.push_back(std::move(findings[i]));
    }
  }
  return out;
}

base::Result<std::vector<IndexModuleEntry>> HTTPSource::loadModuleIndex(const base::Context& ctx,
                                                                        const HTTPClient& client,
                                                                        const std::string& base) {
  std::optional<std::vector<IndexModuleEntry>> local;
  std::string validator;
  {
    base::MutexLock lock(mu_);
    if (cachedIndex_) local = CloneIndex(*cachedIndex_);
    validator = indexLastModified_;
  }
  if (!local) {
    if (auto disk = readIndexCache()) {
      local = std::move(disk->first);
      validator = disk->second;
      base::MutexLock lock(mu_);
      if (!cachedIndex_) {
        cachedIndex_ = CloneIndex(*local);
        indexLastModified_ = validator;
      }
    }
  }

  std::vector<IndexModuleEntry> decoded;
  auto got = GetJSON(ctx, client, RequestTimeout, Locate(base, "index", "modules.json"), validator,
                     [&](const nlohmann::json& doc) { return DecodeModuleIndex(doc, decoded); });
  if (got.Err) return got.Err;
  if (got.NotModified) {
    if (!local) {
      return base::Error::New(
          "server returned not modified but no cached module index is available");
    }
    return std::move(*local);
  }
  const std::string newValidator = got.LastModified.empty() ? validator : got.LastModified;
  {
    base::MutexLock lock(mu_);
    cachedIndex_ = CloneIndex(decoded);
    indexLastModified_ = newValidator;
    if (!cachedEntries_) cachedEntries_.emplace();
  }
  writeCache("index_modules.json", newValidator, got.Body);
  return decoded;
}

base::Result<OsvEntry> HTTPSource::loadEntry(const base::Context& ctx, const HTTPClient& client,
                                             const std::string& base, const std::string& id) {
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
      cached = CachedEntry{std::move(disk->first), std::move(disk->second)};
      base::MutexLock lock(mu_);
      if (!cachedEntries_) cachedEntries_.emplace();
      (*cachedEntries_)[id] = *cached;
    }
  }

  auto fileName = EntryFileName(id);
  if (!fileName) return fileName.Err();
  OsvEntry decoded;
  auto got = GetJSON(ctx, client, RequestTimeout, Locate(base, "ID", *fileName),
                     cached ? cached->lastModified : std::string(),
                     [&](const nlohmann::json& doc) { return DecodeEntry(doc, decoded); });
  if (got.Err) return got.Err;
  const std::string validator =
      !got.LastModified.empty() ? got.LastModified : (cached ? cached->lastModified : "");
  if (got.NotModified && cached) return std::move(cached->entry);
  {
    base::MutexLock lock(mu_);
    if (!cachedEntries_) cachedEntries_.emplace();
    (*cachedEntries_)[id] = CachedEntry{decoded, validator};
  }
  writeCache(EntryCacheName(id), validator, got.Body);
  return decoded;
}

std::string EffectiveBaseURL(const std::string& baseURL) {
  std::string base = baseURL.empty() ? std::string(DefaultBaseURL) : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string EntryCacheName(const std::string& id) {
  std::string name = "id_" + id + ".json";
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name;
}

std::string ExtractSeverity(const OsvEntry& entry) {
  for (const auto& severity : entry.Severity) {
    if (!base::TrimSpace(severity.Score).empty()) return severity.Score;
  }
  for (const auto& affected : entry.Affected) {
    if (auto cvss = base::TrimSpace(affected.DatabaseSpecific.CVSS); !cvss.empty()) {
      return std::string(cvss);
    }
    if (auto word = base::TrimSpace(affected.DatabaseSpecific.Severity); !word.empty()) {
      return std::string(word);
    }
  }
  return {};
}

std::vector<std::string> ExtractReferences(const OsvEntry& entry) {
  std::vector<std::string> urls;
  for (const auto& ref : entry.References) {
    if (!ref.URL.empty()) urls.push_back(ref.URL);
  }
  return urls;
}

std::vector<IndexModuleEntry> CloneIndex(const std::vector<IndexModuleEntry>& index) {
  return index;  // value semantics: the copy shares nothing
}

}  // namespace scrutel
