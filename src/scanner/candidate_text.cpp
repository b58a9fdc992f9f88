#include "scanner/candidate_text.h"

#include <map>
#include <string>

#include "base/strings.h"
#include "mime/header_decode.h"
#include "mime/media_type.h"

namespace scanner {

using imapclient::BodyParam;

namespace {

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
    if (ValueMentionsXmlOrPdf(joined)) return true;
  }
  return false;
}

}  // namespace

bool MentionsXmlOrPdf(std::string_view text) {
  return base::ContainsFoldAscii(text, "xml") || base::ContainsFoldAscii(text, "pdf");
}

bool ValueMentionsXmlOrPdf(std::string_view value) {
  return MentionsXmlOrPdf(value) || MentionsXmlOrPdf(mime::DecodeHeader(value));
}

bool ParamsMentionXmlOrPdf(const std::vector<BodyParam>& params) {
  // Every value as sent: each RFC 2231 piece on its own, encoded words
  // decoded or not.
  for (const BodyParam& param : params) {
    if (ValueMentionsXmlOrPdf(param.value)) return true;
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

}  // namespace scanner
