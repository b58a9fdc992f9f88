#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "scrutel/http_get.h"
#include "scrutel/osv.h"
#include "scrutel/records.h"

namespace scrutel {

// The database queried when an HTTPSource names none; set at build time.
extern const char* const DefaultBaseURL;

// A Source backed by an OSV-format database over HTTP: a module index at
// <base>/index/modules.json and one entry per identifier at
// <base>/ID/<EntryFileName(id)>; <base> may be a file:// URL of a directory. Documents are kept in
// memory and on disk with their Last-Modified value and revalidated with conditional requests. Set
// the public fields before the first Lookup; Lookup may run from several tasks.
class HTTPSource : public Source {
 public:
  // Empty: DefaultBaseURL. Trailing "/" characters are removed.
  std::string baseURL;
  // Sends every request.
  HTTPClient client;
  // Bounds one request only when neither the context nor the client does; 5 s when <= 0.
  base::Clock::duration requestTimeout{};
  // Empty: the user's cache directory ($XDG_CACHE_HOME or $HOME/.cache) + "/scrutel".
  std::string cacheDir;
  // Receives the cache warnings; none drops them.
  std::shared_ptr<scrutel::Logger> logger;

  base::Result<std::vector<Finding>> Lookup(const base::Context& ctx,
                                            const std::vector<Module>& modules) override;
  // An entry that cannot be read is listed in Failed and the rest go on;
  // the lookup fails only without a module index or when `ctx` ends.
  base::Result<Lookups> LookupEach(const base::Context& ctx,
                                   const std::vector<Module>& modules) override;
  // Notes in the cache directory that a check read every entry it needed at
  // `at`, for --doctor; a problem is only a warning.
  void RecordCompleteCheck(std::time_t at);

 private:
  base::Result<std::vector<IndexModuleEntry>> loadModuleIndex(const base::Context& ctx,
                                                              const std::string& base);
  base::Result<OSVEntry> loadEntry(const base::Context& ctx, const std::string& base,
                                   const std::string& id);

  // A cached document's body and validator.
  struct CachedBody {
    std::string body;
    std::string lastModified;
  };
  std::optional<std::pair<std::vector<IndexModuleEntry>, std::string>> readIndexCache();
  std::optional<std::pair<OSVEntry, std::string>> readEntryCache(const std::string& id);
  std::optional<CachedBody> readCache(const std::string& name);
  void writeCache(const std::string& name, const std::string& lastModified,
                  const std::string& body);
  // The file's path, or nothing when no cache directory can be determined.
  std::optional<std::string> cachePath(const std::string& name);

  template <typename... Args>
  void warnf(fmt::format_string<Args...> format, Args&&... args) {
    if (logger) logger->Printf(format, std::forward<Args>(args)...);
  }

  struct CachedEntry {
    OSVEntry entry;
    std::string lastModified;
  };

  base::Mutex mu_;  // never held during I/O
  std::optional<std::vector<IndexModuleEntry>> cachedIndex_ GUARDED_BY(mu_);
  std::string indexLastModified_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, CachedEntry>> cachedEntries_ GUARDED_BY(mu_);
};

// When a check last read every entry it needed, and from which database.
struct CompleteCheck {
  std::time_t at = 0;
  std::string database;
};
// The record RecordCompleteCheck left in `cacheDir`; nothing when there is none.
std::optional<CompleteCheck> LastCompleteCheck(const std::string& cacheDir);
// The cache directory of a source without CacheDir: $XDG_CACHE_HOME/scrutel
// or $HOME/.cache/scrutel.
base::Result<std::string> DefaultCacheDir();

// The base URL in use: `baseURL`, else DefaultBaseURL, without trailing "/".
std::string EffectiveBaseURL(const std::string& baseURL);
// "id_" + the identifier with "/", "\" and ":" replaced by "_" + ".json".
std::string EntryCacheName(const std::string& id);
// The first non-blank severity score, else the first affected element's
// database-specific CVSS vector or severity word; empty when none.
std::string ExtractSeverity(const OSVEntry& entry);
std::vector<std::string> ExtractReferences(const OSVEntry& entry);
std::vector<IndexModuleEntry> CloneIndex(const std::vector<IndexModuleEntry>& index);

}  // namespace scrutel
