/*
 * Picks the summary fields out of a header block that was fetched without its body.
 * ReadHeaderBlock splits the block, and a single pass over the fields matches names without regard
 * to letter case and keeps the first of each.
 */
#include "mime/header_summary.h"

#include "base/strings.h"
#include "mime/header_block.h"
#include "mime/header_decode.h"

namespace mime {

HeaderSummary SummarizeHeader(std::string_view header) {
  HeaderSummary summary;
  auto fields = ReadHeaderBlock(header);
  if (!fields) return summary;
  // Flags rather than a test for an empty value, because a first field that is empty still counts
  // and a later one must not replace it.
  bool from = false;
  bool subject = false;
  bool date = false;
  bool messageID = false;
  bool infoMark = false;
  for (const HeaderField& field : *fields) {
    if (!from && base::EqualFoldAscii(field.name, "From")) {
      // Unfolded before decoding, so that a value DecodeHeader returns unchanged is still one
      // line.
      summary.from = DecodeHeader(UnfoldHeader(field.rawValue));
      from = true;
    } else if (!subject && base::EqualFoldAscii(field.name, "Subject")) {
      summary.subject = DecodeHeader(UnfoldHeader(field.rawValue));
      subject = true;
    } else if (!date && base::EqualFoldAscii(field.name, "Date")) {
      summary.date = UnfoldHeader(field.rawValue);
      date = true;
    } else if (!messageID && base::EqualFoldAscii(field.name, "Message-ID")) {
      summary.messageID = std::string(base::TrimSpace(UnfoldHeader(field.rawValue)));
      messageID = true;
    } else if (!infoMark && base::EqualFoldAscii(field.name, kInfoMarkField)) {
      summary.infoMark = UnfoldHeader(field.rawValue);
      infoMark = true;
    }
  }
  return summary;
}

}  // namespace mime
