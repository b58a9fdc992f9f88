#pragma once

#include <string>

#include "base/result.h"

namespace scrutel {

// Where a database keeps one entry: the builder writes ID/<EntryFileName>.json
// and both lookups, over HTTP and from a directory, read that name. Bytes
// outside [A-Za-z0-9._-] and a leading "." become %XX, so the name is never a
// path nor hidden, and two identifiers never share it. An identifier whose
// name would not fit a file name (255 bytes) is refused.
base::Result<std::string> EntryFileName(const std::string& id);

// `name` as one segment of a URL path: "%" and every byte outside
// [A-Za-z0-9._-] as %XX, so that a web server decodes it back to `name`.
std::string EscapeURLSegment(const std::string& name);

}  // namespace scrutel
