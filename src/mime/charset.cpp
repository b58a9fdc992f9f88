/*
 * Converts text to UTF-8 through iconv, with a replaceable function that translates charset names
 * first. Both public functions let UTF-8 and US-ASCII through without opening iconv; for other
 * names a Converter is opened for that one call, and its failure to open is what makes a charset
 * unknown.
 */
#include "mime/charset.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>

#include "base/quote.h"
#include "base/strings.h"
#include "base/unique_handle.h"

namespace mime {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const char* asIconvName(const char* charset) { return charset; }
// Atomic, so that the resolver can be exchanged while other threads convert.
std::atomic<CharsetNameResolver> resolver{asIconvName};

bool passesThrough(const std::string& charset) {
  // As C strings, so that the name ends at a NUL byte as iconv reads it.
  return base::EqualFoldAscii(charset.c_str(), "utf-8") ||
         base::EqualFoldAscii(charset.c_str(), "us-ascii");
}

// An iconv descriptor to UTF-8, closed on every way out.
class Converter {
 public:
  explicit Converter(const std::string& charset) {
    iconv_t opened = iconv_open("UTF-8", resolver.load()(charset.c_str()));
    // iconv_open reports failure as -1, not null; cd_ then stays empty and Ok returns false.
    if (opened != reinterpret_cast<iconv_t>(-1)) cd_.reset(opened);
  }

  bool Ok() const { return cd_ != nullptr; }

  std::string Convert(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    char buffer[4096];
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
      char* outPtr = buffer;
      size_t outLeft = sizeof buffer;
      size_t rc = iconv(cd_.get(), &in, &inLeft, &outPtr, &outLeft);
      // Saved at once, because the append below may change errno.
      int err = errno;
      out.append(buffer, static_cast<size_t>(outPtr - buffer));
      if (rc != static_cast<size_t>(-1)) continue;
      // The output buffer was full. What it held is already appended, and iconv has moved in and
      // inLeft, so the next turn carries on with an empty buffer.
      if (err == E2BIG) continue;
      // An invalid or incomplete sequence: replace one byte and go on.
      out += kReplacement;
      ++in;
      --inLeft;
      // Puts the descriptor back into its initial state, so that the bad byte does not affect how
      // the rest is read.
      iconv(cd_.get(), nullptr, nullptr, nullptr, nullptr);
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    // A call without input makes iconv write out what it still holds back, which would otherwise
    // be missing at the end.
    iconv(cd_.get(), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    return out;
  }

 private:
  base::UniqueHandle<void, iconv_close> cd_;
};

base::Error unknownCharset(std::string_view charset) {
  return base::Errorf("unsupported charset {}", base::Quote(charset));
}

}  // namespace

void SetCharsetNameResolver(CharsetNameResolver resolve) { resolver.store(resolve); }

base::Result<std::string> ConvertToUTF8(std::string_view charset, std::string_view text) {
  std::string name(charset);
  if (passesThrough(name)) return std::string(text);
  Converter conv(name);
  if (!conv.Ok()) return unknownCharset(charset);
  return conv.Convert(text);
}

bool KnownCharset(std::string_view charset) {
  std::string name(charset);
  // The Converter is opened only to see whether iconv accepts the name, and is closed again at
  // once.
  return passesThrough(name) || Converter(name).Ok();
}

}  // namespace mime
