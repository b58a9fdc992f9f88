// The reader of response values, and the readers of status lines built on
// it. Each value read must lie inside the text, and its text read again
// must give the same value.
#include "imapclient/response_args.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imapclient/parser.h"
#include "imapclient/response_code.h"

namespace {

using imapclient::ResponseArg;

bool same(const ResponseArg& a, const ResponseArg& b) {
  if (a.kind != b.kind || a.text != b.text || a.closed != b.closed ||
      a.nonSynchronising != b.nonSynchronising || a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  return true;
}

void check(std::string_view text, const ResponseArg& arg) {
  if (arg.start > arg.end || arg.end > text.size()) std::abort();
  for (const ResponseArg& item : arg.items) {
    if (item.start < arg.start || item.end > arg.end) std::abort();
    check(text, item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const imapclient::ResponseArgs read = imapclient::ReadResponseArgs(text);
  if (read.end > text.size()) std::abort();
  for (const ResponseArg& arg : read.args) {
    check(text, arg);
    if (!arg.closed) continue;  // cut short by the fault
    const imapclient::ResponseArgs again =
        imapclient::ReadResponseArgs(text.substr(arg.start, arg.end - arg.start));
    if (!again.Ok() || again.args.size() != 1 || !same(again.args.front(), arg)) std::abort();
  }
  const imapclient::ResponseArgs first = imapclient::ReadResponseArgs(text, 1);
  if (first.args.size() > 1) std::abort();
  imapclient::ReadResponseCodes(text);
  imapclient::ExtractBracketedCode(text, "UIDNEXT");
  return 0;
}
