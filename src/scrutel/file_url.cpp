#include "scrutel/file_url.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "scrutel/file_io.h"
#include "scrutel/http_date.h"
#include "scrutel/osv.h"

namespace scrutel {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FileURLPath(const std::string& url) {
  constexpr std::string_view kScheme = "file://";
  if (!base::StartsWithFoldAscii(url, kScheme)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !base::EqualFoldAscii(host, "localhost")) return std::nullopt;
  rest.remove_prefix(slash);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or invalid escape is kept as it stands: "/a%20b" becomes "/a b", but "/a%2"
    // stays "/a%2".
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
      continue;
    }
    path += rest[i];
  }
  return path;
}

GetJSONResult GetJSONFromFile(const std::string& url, const std::string& path,
                              const std::string& lastModified,
                              const std::function<base::Error(const nlohmann::json&)>& decode) {
  GetJSONResult out;
  const auto failed = [&](const base::Error& err) {
    out.err = base::Error::WithCause(fmt::format("Get {}: {}", base::Quote(url), err), err);
    return out;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return failed(base::SystemError("stat " + path, err));
  }
  // The stamp is taken before the content is read. If the file is rewritten in between, the older
  // stamp goes with the newer content, and the next request reads the file again instead of
  // missing a change.
  out.lastModified = FormatFileStamp(st.st_mtim);
  // Stamps are compared for equality, not by age, so a file replaced by an older one counts as
  // changed too.
  if (!lastModified.empty() && lastModified == out.lastModified) {
    out.notModified = true;
    return out;
  }
  if (auto err = ReadWholeFile(path, out.body)) return failed(err);
  nlohmann::json doc;
  // When parsing or decoding fails, the body and the stamp are already filled in, so `err` has to
  // be looked at first.
  out.err = ParseJSON(out.body, doc);
  if (!out.err) out.err = decode(doc);
  return out;
}

}  // namespace scrutel
