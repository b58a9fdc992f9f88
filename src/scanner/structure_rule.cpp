#include "scanner/structure_rule.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "mime/header_decode.h"
#include "mime/media_type.h"

namespace scanner {

namespace {

using imapclient::BodyParam;
using imapclient::BodyStructure;

bool mentionsXmlOrPdf(std::string_view text) {
  return base::ContainsFoldAscii(text, "xml") || base::ContainsFoldAscii(text, "pdf");
}

// The value as sent, and with its RFC 2047 encoded words decoded.
bool valueMentions(std::string_view value) {
  return mentionsXmlOrPdf(value) || mentionsXmlOrPdf(mime::DecodeHeader(value));
}

// An RFC 2045 token: what a parameter name in a header must be.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The first piece of an RFC 2231 value ("name*" or "name*0*") carries
// charset'language' in front of the percent-encoded bytes.
bool isFirstExtendedPiece(std::string_view attribute) {
  auto star = attribute.find('*');
  std::string_view suffix = attribute.substr(star);
  return suffix == "*" || suffix == "*0*";
}

// Joins the RFC 2231 pieces of one parameter the way the walk does, by
// handing them to the walk's own parser in a header of their own. With
// `dropCharset`, the first piece loses its character set, so that the bytes
// are searched as they are even when the character set is unknown or the
// bytes are not valid in it.
bool joinedMentions(const std::vector<const BodyParam*>& pieces, bool dropCharset) {
  std::string header = "application/octet-stream";
  for (const BodyParam* param : pieces) {
    std::string_view value = param->value;
    if (dropCharset && isFirstExtendedPiece(param->attribute)) {
      if (auto quote = value.find('\''); quote != std::string_view::npos) {
        value.remove_prefix(quote);
      }
    }
    header += "; ";
    header += param->attribute;
    header += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') header += '\\';
      header += c;
    }
    header += '"';
  }
  for (const auto& [name, joined] : mime::ParseMediaType(header).params) {
    if (valueMentions(joined)) return true;
  }
  return false;
}

bool paramsMention(const std::vector<BodyParam>& params) {
  // Every value as sent: each RFC 2231 piece on its own, encoded words
  // decoded or not.
  for (const BodyParam& param : params) {
    if (valueMentions(param.value)) return true;
  }
  // The pieces of each RFC 2231 parameter joined and decoded, so that a name
  // split into "Rechnung.x" and "ml", or percent-encoded, is seen whole.
  std::map<std::string, std::vector<const BodyParam*>> split;
  for (const BodyParam& param : params) {
    auto star = param.attribute.find('*');
    if (star == std::string::npos || !isToken(param.attribute)) continue;
    split[base::AsciiLower(std::string_view(param.attribute).substr(0, star))].push_back(&param);
  }
  for (const auto& [name, pieces] : split) {
    if (joinedMentions(pieces, false) || joinedMentions(pieces, true)) return true;
  }
  return false;
}

// A single part, judged by what the walk looks at: its media type and the
// file name from its Content-Disposition or Content-Type parameters.
bool leafMayBeCandidate(const BodyStructure& part) {
  // The walk may take the file name from a disposition the server did not
  // report.
  if (!part.dispositionSent) return true;
  if (mentionsXmlOrPdf(part.type) || mentionsXmlOrPdf(part.subtype)) return true;
  if (paramsMention(part.params)) return true;
  return part.disposition && paramsMention(part.disposition->params);
}

}  // namespace

bool MayHoldCandidate(const BodyStructure& structure) {
  // Depth first without recursion: the tree may come from anywhere.
  std::vector<const BodyStructure*> pending{&structure};
  while (!pending.empty()) {
    const BodyStructure* part = pending.back();
    pending.pop_back();
    if (part->kind == BodyStructure::Kind::kMultipart) {
      // A multipart without parts is no structure the walk would agree on.
      if (part->parts.empty()) return true;
      for (const BodyStructure& child : part->parts) pending.push_back(&child);
      continue;
    }
    if (leafMayBeCandidate(*part)) return true;
    // The attached message's own parts: the walk does not look inside, but
    // what looks like an invoice there is worth the fetch.
    for (const BodyStructure& inner : part->parts) pending.push_back(&inner);
  }
  return false;
}

}  // namespace scanner
