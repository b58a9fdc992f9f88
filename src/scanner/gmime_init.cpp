#include "scanner/gmime_init.h"

#include <gmime/gmime.h>

#include <mutex>

#include "scanner/charset.h"

namespace scanner {

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    SetCharsetNameResolver(g_mime_charset_iconv_name);
  });
}

}  // namespace scanner
