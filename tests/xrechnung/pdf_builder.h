#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace xrechnung::testing {

// One file to embed: listed in the embedded-files name tree under
// `identifier`, with `fileName` in its file specification.
struct Attachment {
  std::string identifier;
  std::string fileName;
  std::string content;
  // When set, the content is followed by this many spaces, generated while
  // writing so that large files need not be held in memory by the test.
  std::size_t paddingSpaces = 0;
  // The file is listed this many times, under `identifier` followed by a
  // number, every entry sharing one content stream.
  int listings = 1;
};

// A one-page-less PDF embedding the given files, compressed with Flate.
std::string BuildPDF(const std::vector<Attachment>& attachments);

}  // namespace xrechnung::testing
