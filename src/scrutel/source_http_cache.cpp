// The disk cache of HTTPSource: one JSON file per document holding the body
// and its Last-Modified value. Every problem here is only a warning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "scrutel/source_http.h"

namespace scrutel {

namespace {

// The XDG cache home, or $HOME/.cache.
base::Result<std::string> userCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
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

// Creates `dir` and its missing parents with mode 0700.
base::Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return base::SystemError("mkdir " + dir, err);
  }
  return {};
}

base::Error readWholeFile(const std::string& path, std::string& out) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return base::SystemError("open " + path, err);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::SystemError("read " + path, err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

base::Error writeWholeFile(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    const int err = errno;
    return base::SystemError("open " + path, err);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return base::SystemError("write " + path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (const base::Error err = fd.Close())
    return base::SystemError("close " + path, base::ErrnoOf(err));
  return {};
}

}  // namespace

std::optional<std::string> HTTPSource::cachePath(const std::string& name) {
  if (!CacheDir.empty()) return CacheDir + "/" + name;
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
  if (auto err = readWholeFile(*path, text)) {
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
  if (body == doc.end() || body->is_null()) return std::nullopt;
  out.body = body->dump();
  return out;
}

std::optional<std::pair<std::vector<IndexModuleEntry>, std::string>> HTTPSource::readIndexCache() {
  auto cached = readCache("index_modules.json");
  if (!cached) return std::nullopt;
  nlohmann::json doc;
  std::vector<IndexModuleEntry> index;
  base::Error err = ParseJSON(cached->body, doc);
  if (!err) err = DecodeModuleIndex(doc, index);
  if (err) {
    warnf("scrutel: ignoring invalid module index cache: {}", err);
    return std::nullopt;
  }
  return std::make_pair(std::move(index), std::move(cached->lastModified));
}

std::optional<std::pair<OsvEntry, std::string>> HTTPSource::readEntryCache(const std::string& id) {
  auto cached = readCache(EntryCacheName(id));
  if (!cached) return std::nullopt;
  nlohmann::json doc;
  OsvEntry entry;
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
  if (body.empty()) return;
  auto path = cachePath(name);
  if (!path) return;
  const std::string dir = path->substr(0, path->find_last_of('/'));
  if (auto err = makeDirs(dir)) {
    warnf("scrutel: creating cache directory {} failed: {}", dir, err);
    return;
  }
  std::string encoded;
  try {
    nlohmann::ordered_json file = nlohmann::ordered_json::object();
    if (!lastModified.empty()) file["last_modified"] = lastModified;
    file["body"] = nlohmann::ordered_json::parse(body);
    encoded = file.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    warnf("scrutel: encoding cache {} failed: {}", *path, e.what());
    return;
  }
  if (auto err = writeWholeFile(*path, encoded)) {
    warnf("scrutel: writing cache {} failed: {}", *path, err);
  }
}

}  // namespace scrutel
