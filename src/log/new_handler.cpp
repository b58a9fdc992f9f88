/*
 * Maps a format name to the matching handler, comparing names exactly, so a different letter case
 * counts as unknown.
 */
#include "log/new_handler.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/quote.h"
#include "log/journal_handler.h"
#include "log/json_handler.h"
#include "log/text_handler.h"

namespace logging {

HandlerPtr NewHandler(std::string_view format, Level lvl, base::Writer& out,
                      base::Writer& warnings) {
  if (format == "journal") return NewJournalHandler(out, lvl);
  if (format == "colorterm") return NewColoredHandler(out, lvl);
  if (format == "plain") return NewPlainHandler(out, lvl);
  // Only an unknown name warns; it then shares the JSON return below, so the caller still gets a
  // handler.
  if (format != "json") {
    base::Ignore(
        warnings.Write(fmt::format("unknown log format {}; using json\n", base::Quote(format))),
        "the warning stream is where a problem would be reported; a failed write to it has "
        "nowhere else to go");
  }
  return NewJSONHandler(out, lvl);
}

}  // namespace logging
