// The response-line functions on one server line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ignore.h"
#include "imapclient/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  imapclient::Response r = imapclient::ParseLine(line);
  imapclient::IsUntagged(r);
  imapclient::IsTagged(r, "A1");
  imapclient::IsContinuation(r);
  base::Ignore(imapclient::CheckStatus(r),
               "the target looks for crashes and leaks; a refusing status is an ordinary outcome");
  imapclient::ParseExists(r);
  imapclient::ParseSearchUIDs(r);
  for (auto code : {"UIDVALIDITY", "UIDNEXT", "HIGHESTMODSEQ", "PERMANENTFLAGS", ""}) {
    imapclient::ExtractBracketedCode(line, code);
  }
  imapclient::ParseLiteralSize(line);
  base::Ignore(imapclient::QuoteString(line),
               "the target looks for crashes and leaks; a line that cannot be quoted is an "
               "ordinary outcome");
  base::Ignore(imapclient::CheckFlag(line),
               "the target looks for crashes and leaks; an invalid flag is an ordinary outcome");
  imapclient::NeedsLiteral(line);
  imapclient::ParseUint32(r.rest);
  imapclient::ParseUint64(r.rest);
  imapclient::SplitFields(line);
  return 0;
}
