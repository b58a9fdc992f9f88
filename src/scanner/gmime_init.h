#pragma once

namespace scanner {

// Initialises GMime once per process; safe to call from any thread.
void EnsureGMime();

}  // namespace scanner
