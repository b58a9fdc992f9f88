#pragma once

namespace mime {

// Initialises GMime once per process; safe to call from any thread.
void EnsureGMime();

}  // namespace mime
