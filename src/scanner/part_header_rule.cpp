#include "scanner/part_header_rule.h"

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "imapclient/body_structure.h"
#include "mime/candidate_rule.h"
#include "mime/header_block.h"
#include "mime/header_decode.h"
#include "mime/media_type.h"
#include "scanner/candidate_text.h"

namespace scanner {

namespace {

using imapclient::BodyParam;

// The parameters of a Content-Type or Content-Disposition value as sent:
// each attribute with its value, quotes removed and nothing decoded, the
// way a server lists them in its structure. A piece without "=" is skipped.
std::vector<BodyParam> rawParams(std::string_view value) {
  std::vector<BodyParam> params;
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past the ';'
    size_t eq = value.find_first_of("=;", pos);
    if (eq == std::string_view::npos) break;
    if (value[eq] == ';') {
      pos = eq;
      continue;
    }
    BodyParam param;
    param.attribute = base::TrimChars(value.substr(pos, eq - pos), " \t");
    pos = eq + 1;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    if (pos < value.size() && value[pos] == '"') {
      for (++pos; pos < value.size() && value[pos] != '"'; ++pos) {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        param.value += value[pos];
      }
      pos = value.find(';', pos);
    } else {
      size_t end = value.find(';', pos);
      param.value = base::TrimChars(
          value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos),
          " \t");
      pos = end;
    }
    params.push_back(std::move(param));
  }
  return params;
}

// One Content-Type or Content-Disposition field: read the way the walk reads
// it (mime::ParseMediaType, the file name decoded), and its parameters as
// sent.
bool fieldMayBeCandidate(std::string_view name, std::string_view value) {
  const mime::MediaType parsed = mime::ParseMediaType(value);
  if (base::EqualFoldAscii(name, "Content-Type") && mime::IsCandidateMediaType(parsed.type))
    return true;
  for (const char* parameter : {"name", "filename"}) {
    auto it = parsed.params.find(parameter);
    if (it != parsed.params.end() && mime::IsCandidateFileName(mime::DecodeFileName(it->second)))
      return true;
  }
  return ParamsMayNameCandidate(rawParams(value));
}

}  // namespace

bool HeadersMayHoldCandidate(const std::vector<std::string>& asked,
                             const std::map<std::string, std::string>& texts) {
  for (const std::string& section : asked) {
    if (texts.count(section) == 0) return true;
  }
  for (const auto& [section, text] : texts) {
    auto fields = mime::ReadHeaderBlock(text);
    if (!fields) return true;
    for (const mime::HeaderField& field : *fields) {
      const bool ofInterest = base::EqualFoldAscii(field.name, "Content-Type") ||
                              base::EqualFoldAscii(field.name, "Content-Disposition");
      if (ofInterest && fieldMayBeCandidate(field.name, mime::UnfoldHeader(field.rawValue)))
        return true;
    }
  }
  return false;
}

}  // namespace scanner
