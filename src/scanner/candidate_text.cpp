#include "scanner/candidate_text.h"

#include <map>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "mime/candidate_rule.h"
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

// The parameter an attribute belongs to: "filename" for "filename*1*".
std::string parameterOf(std::string_view attribute) {
  return base::AsciiLower(attribute.substr(0, attribute.find('*')));
}

bool isNameParameter(std::string_view parameter) {
  return parameter == "name" || parameter == "filename";
}

bool mayBeCandidateName(std::string_view value) {
  return mime::IsCandidateFileName(value) || mime::IsCandidateFileName(mime::DecodeFileName(value));
}

// The first piece of an RFC 2231 value ("name*" or "name*0*") carries
// charset'language' in front of the percent-encoded bytes.
bool isFirstExtendedPiece(std::string_view attribute) {
  std::string_view suffix = attribute.substr(attribute.find('*'));
  return suffix == "*" || suffix == "*0*";
}

// Joins the RFC 2231 pieces of one parameter the way the walk does, by
// handing them to the walk's own parser in a header of their own. With
// `dropCharset`, the first piece loses its character set, so that the bytes
// are read as they are.
bool joinedMayBeCandidate(const std::vector<const BodyParam*>& pieces, bool dropCharset) {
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
    if (mayBeCandidateName(joined)) return true;
  }
  return false;
}

}  // namespace

bool ParamsMayNameCandidate(const std::vector<BodyParam>& params) {
  // Each value as sent, RFC 2231 pieces on their own.
  std::map<std::string, std::vector<const BodyParam*>> split;
  for (const BodyParam& param : params) {
    const std::string parameter = parameterOf(param.attribute);
    if (!isNameParameter(parameter)) continue;
    if (mayBeCandidateName(param.value)) return true;
    if (param.attribute.find('*') != std::string::npos && isToken(param.attribute)) {
      split[parameter].push_back(&param);
    }
  }
  // The pieces of each RFC 2231 parameter joined, so that a name split into
  // "Rechnung.x" and "ml", or percent-encoded, is read whole.
  for (const auto& [parameter, pieces] : split) {
    if (joinedMayBeCandidate(pieces, false) || joinedMayBeCandidate(pieces, true)) return true;
  }
  return false;
}

}  // namespace scanner
