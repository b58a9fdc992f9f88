// The response-line functions on one server line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imapclient/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  imapclient::response r = imapclient::parseLine(line);
  imapclient::isUntagged(r);
  imapclient::isTagged(r, "A1");
  imapclient::isContinuation(r);
  (void)imapclient::checkStatus(r);
  imapclient::parseExists(r);
  imapclient::parseSearchUIDs(r);
  for (auto code : {"UIDVALIDITY", "UIDNEXT", "HIGHESTMODSEQ", "PERMANENTFLAGS", ""}) {
    imapclient::extractBracketedCode(line, code);
  }
  imapclient::parseLiteralSize(line);
  (void)imapclient::quoteString(line);
  (void)imapclient::checkFlag(line);
  imapclient::needsLiteral(line);
  imapclient::parseUint32(r.rest);
  imapclient::parseUint64(r.rest);
  imapclient::toUpper(r.status);
  imapclient::toLower(r.status);
  imapclient::splitFields(line);
  return 0;
}
