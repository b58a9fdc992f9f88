#pragma once

// The reference for fetch costs: every message body of a mailbox with one
// UID FETCH 1:* BODY.PEEK[] over the client's own connection code.

#include <chrono>
#include <string>

#include "imapclient/config.h"

namespace benchsupport {

struct BulkFetchResult {
  double seconds = 0;
  double clientCPUSeconds = 0;  // of the calling thread, during the fetch
  size_t messages = 0;
  size_t bytes = 0;
};

// Logs in with `cfg` (over TLS from the first byte when cfg.tls asks for it),
// selects `mailbox` and fetches every body at once.
// Exits the benchmark with status 2 when the server refuses.
BulkFetchResult BulkFetch(const imapclient::Config& cfg, const std::string& mailbox);

// CPU time the calling thread has used, in seconds.
double ThreadCPUSeconds();

}  // namespace benchsupport
