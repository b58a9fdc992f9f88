/*
 * Initialises GMime and then installs its charset alias lookup, both under one flag, so that
 * concurrent callers wait until the two are done.
 */
#include "mime/gmime_init.h"

#include <gmime/gmime.h>

#include <mutex>

#include "mime/charset.h"

namespace mime {

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    SetCharsetNameResolver(g_mime_charset_iconv_name);
  });
}

}  // namespace mime
