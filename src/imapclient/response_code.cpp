#include "imapclient/response_code.h"

namespace imapclient {

std::vector<ResponseArg> ReadResponseCodes(std::string_view line) {
  // The human text after the codes need not read as values: what stands
  // before the first fault is enough.
  ResponseArgs read = ReadResponseArgs(line);
  std::vector<ResponseArg> codes;
  if (read.args.size() < 3) return codes;
  const ResponseArg& status = read.args[1];
  if (!status.IsAtom("OK") && !status.IsAtom("NO") && !status.IsAtom("BAD") &&
      !status.IsAtom("PREAUTH") && !status.IsAtom("BYE")) {
    return codes;
  }
  for (size_t i = 2; i < read.args.size(); ++i) {
    ResponseArg& code = read.args[i];
    if (code.kind != ResponseArg::Kind::kCode || !code.closed || code.items.empty() ||
        code.items.front().kind != ResponseArg::Kind::kAtom) {
      break;
    }
    codes.push_back(std::move(code));
  }
  return codes;
}

}  // namespace imapclient
