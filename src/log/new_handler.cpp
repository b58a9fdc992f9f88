#include "log/new_handler.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "log/journal_handler.h"
#include "log/json_handler.h"
#include "log/text_handler.h"

namespace logging {

HandlerPtr newHandler(std::string_view format, Level lvl, base::Writer& out,
                      base::Writer& warnings) {
  if (format == "journal") return newJournalHandler(out, lvl);
  if (format == "colorterm") return newColoredHandler(out, lvl);
  if (format == "plain") return newPlainHandler(out, lvl);
  if (format != "json") {
    (void)warnings.Write(fmt::format("unknown log format {}; using json\n", base::Quote(format)));
  }
  return newJSONHandler(out, lvl);
}

}  // namespace logging
