#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/conn.h"

namespace imapclient {

base::Error Client::Store(const base::Context& ctx, UID uid, FlagOp op,
                          const std::vector<Flag>& flags) {
  for (const auto& flag : flags) {
    if (auto err = checkFlag(flag)) return base::Wrap("store", err);
  }
  auto watch = conn_->withContext(ctx);
  std::string tag = conn_->nextTag();
  std::string line =
      fmt::format("{} UID STORE {} {} ({})", tag, uid,
                  op == FlagRemove ? "-FLAGS.SILENT" : "+FLAGS.SILENT", fmt::join(flags, " "));
  if (auto err = conn_->writeLine(line)) return base::Wrap("store write", err);
  auto done = conn_->readTagged(ctx, tag);
  if (!done.ok()) return base::Wrap("store", done.error());
  return checkStatus(*done);
}

}  // namespace imapclient
