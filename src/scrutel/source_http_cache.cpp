// The disk cache of HTTPSource: one JSON file per document holding the body
// and its Last-Modified value. Every problem here is only a warning.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/system_error.h"
#include "scrutel/file_io.h"
#include "scrutel/source_http.h"

namespace scrutel {

namespace {

// The XDG cache home, or $HOME/.cache.
base::Result<std::string> userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty XDG_CACHE_HOME counts as unset and falls through to HOME, while a relative one is an
  // error even when HOME would do.
  if (xdg != nullptr && *xdg != '\0') {
    if (xdg[0] != '/') return base::Error::New("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.cache";
}

// Shares the directory with the cached documents without a clash: entry files begin with "id_" and
// the index is kept as index_modules.json.
constexpr const char* kLastCheckName = "last_check.json";

}  // namespace

base::Result<std::string> DefaultCacheDir() {
  auto dir = userCacheDir();
  if (!dir) return dir.Err();
  return *dir + "/scrutel";
}

// Stores the effective URL, so a source with an empty baseURL is noted under DefaultBaseURL.
// LastCompleteCheck reads both keys back and insists on an integer and a string.
void HTTPSource::RecordCompleteCheck(std::time_t at) {
  const nlohmann::ordered_json record = {{"checked_at", at},
                                         {"database", EffectiveBaseURL(baseURL)}};
  auto path = cachePath(kLastCheckName);
  if (!path) return;
  // cachePath joins with "/", so the search finds one. The directory is cut from the path because
  // cacheDir is empty when the default is in use.
  const std::string dir = path->substr(0, path->find_last_of('/'));
  if (auto err = MakeDirs(dir)) {
    warnf("scrutel: creating cache directory {} failed: {}", dir, err);
    return;
  }
  if (auto err = WriteWholeFile(*path, record.dump() + "\n")) {
    warnf("scrutel: writing cache {} failed: {}", *path, err);
  }
}

std::optional<CompleteCheck> LastCompleteCheck(const std::string& cacheDir) {
  std::string text;
  // A failed read returns an error, which tests true. Missing, unreadable and malformed records
  // all give nothing, so the caller cannot tell them apart.
  if (ReadWholeFile(cacheDir + "/" + kLastCheckName, text)) return std::nullopt;
  nlohmann::json doc;
  if (ParseJSON(text, doc) || !doc.is_object()) return std::nullopt;
  const auto at = doc.find("checked_at");
  const auto database = doc.find("database");
  if (at == doc.end() || !at->is_number_integer() || database == doc.end() ||
      !database->is_string()) {
    return std::nullopt;
  }
  return CompleteCheck{.at = at->get<std::time_t>(), .database = database->get<std::string>()};
}

// The name is appended unchanged, so it must already be fit for a file name; identifiers go
// through EntryCacheName first.
std::optional<std::string> HTTPSource::cachePath(const std::string& name) {
  if (!cacheDir.empty()) return cacheDir + "/" + name;
  auto dir = userCacheDir();
  if (!dir) {
    warnf("scrutel: resolving user cache directory failed: {}", dir.Err());
    return std::nullopt;
  }
  return *dir + "/scrutel/" + name;
}

std::optional<HTTPSource::CachedBody> HTTPSource::readCache(const std::string& name) {
  auto path = cachePath(name);
  if (!path) return std::nullopt;
  std::string text;
  if (auto err = ReadWholeFile(*path, text)) {
    // No cached copy yet is not worth a warning.
    if (base::ErrnoOf(err) != ENOENT) warnf("scrutel: reading cache {} failed: {}", *path, err);
    return std::nullopt;
  }
  nlohmann::json doc;
  base::Error err = ParseJSON(text, doc);
  CachedBody out;
  if (!err && !doc.is_object()) err = base::Error::New("cache file is not a JSON object");
  if (!err) {
    auto lm = doc.find("last_modified");
    // A missing or null validator leaves lastModified empty and still keeps the body; a value of
    // another type rejects the whole file.
    if (lm != doc.end() && !lm->is_null()) {
      if (lm->is_string()) {
        out.lastModified = lm->get<std::string>();
      } else {
        err = base::Error::New("last_modified is not a string");
      }
    }
  }
  if (err) {
    warnf("scrutel: decoding cache {} failed: {}", *path, err);
    return std::nullopt;
  }
  auto body = doc.find("body");
  // Without a body the file counts as no cached copy, and no warning is given.
  if (body == doc.end() || body->is_null()) return std::nullopt;
  // The body is stored as a JSON value, so it is turned back into text here for readIndexCache and
  // readEntryCache to parse and decode.
  out.body = body->dump();
  return out;
}

std::optional<std::pair<std::vector<IndexModuleEntry>, std::string>> HTTPSource::readIndexCache() {
  auto cached = readCache("index_modules.json");
  if (!cached) return std::nullopt;
  nlohmann::json doc;
  std::vector<IndexModuleEntry> index;
  base::Error err = ParseJSON(cached->body, doc);
  // A body that is valid JSON but no module index is dropped too: the caller gets a decoded index
  // with its validator, or nothing.
  if (!err) err = DecodeModuleIndex(doc, index);
  if (err) {
    warnf("scrutel: ignoring invalid module index cache: {}", err);
    return std::nullopt;
  }
  return std::make_pair(std::move(index), std::move(cached->lastModified));
}

std::optional<std::pair<OSVEntry, std::string>> HTTPSource::readEntryCache(const std::string& id) {
  auto cached = readCache(EntryCacheName(id));
  if (!cached) return std::nullopt;
  nlohmann::json doc;
  OSVEntry entry;
  base::Error err = ParseJSON(cached->body, doc);
  if (!err) err = DecodeEntry(doc, entry);
  if (err) {
    warnf("scrutel: ignoring invalid vulnerability cache {}: {}", id, err);
    return std::nullopt;
  }
  return std::make_pair(std::move(entry), std::move(cached->lastModified));
}

void HTTPSource::writeCache(const std::string& name, const std::string& lastModified,
                            const std::string& body) {
  // An empty text is not JSON and would only end in the encoding warning below.
  if (body.empty()) return;
  auto path = cachePath(name);
  if (!path) return;
  const std::string dir = path->substr(0, path->find_last_of('/'));
  if (auto err = MakeDirs(dir)) {
    warnf("scrutel: creating cache directory {} failed: {}", dir, err);
    return;
  }
  std::string encoded;
  // Both parse, on malformed text, and dump, on a string that is not valid UTF-8, report by
  // throwing; the common base class catches either before the file is touched.
  try {
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    // Left out when empty; readCache reads the absence back as an empty validator.
    if (!lastModified.empty()) file["last_modified"] = lastModified;
    file["body"] = nlohmann::ordered_json::parse(body);
    encoded = file.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    warnf("scrutel: encoding cache {} failed: {}", *path, e.what());
    return;
  }
  if (auto err = WriteWholeFile(*path, encoded)) {
    warnf("scrutel: writing cache {} failed: {}", *path, err);
  }
}

}  // namespace scrutel
