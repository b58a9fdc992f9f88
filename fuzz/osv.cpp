// Vulnerability entries and module indexes as downloaded: JSON text of any
// shape. What decodes must, written out again as JSON text, decode to the
// same entry or index.
#include "scrutel/osv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

json encodeEntry(const scrutel::OsvEntry& entry) {
  json references = json::array();
  for (const auto& r : entry.References) references.push_back({{"type", r.Type}, {"url", r.URL}});
  json severity = json::array();
  for (const auto& s : entry.Severity) severity.push_back({{"type", s.Type}, {"score", s.Score}});
  json affected = json::array();
  for (const auto& a : entry.Affected) {
    json ranges = json::array();
    for (const auto& r : a.Ranges) {
      json events = json::array();
      for (const auto& e : r.Events) {
        events.push_back(
            {{"introduced", e.Introduced}, {"fixed", e.Fixed}, {"last_affected", e.LastAffected}});
      }
      ranges.push_back({{"type", r.Type}, {"events", events}});
    }
    affected.push_back(
        {{"package", {{"ecosystem", a.Package.Ecosystem}, {"name", a.Package.Name}}},
         {"ranges", ranges},
         {"database_specific",
          {{"severity", a.DatabaseSpecific.Severity}, {"cvss", a.DatabaseSpecific.CVSS}}}});
  }
  return {{"id", entry.ID},           {"summary", entry.Summary},
          {"details", entry.Details}, {"withdrawn", entry.Withdrawn},
          {"aliases", entry.Aliases}, {"upstream", entry.Upstream},
          {"references", references}, {"severity", severity},
          {"affected", affected}};
}

json encodeIndex(const std::vector<scrutel::IndexModuleEntry>& index) {
  json out = json::array();
  for (const auto& module : index) {
    json vulns = json::array();
    for (const auto& v : module.Vulns) vulns.push_back({{"id", v.ID}});
    out.push_back({{"path", module.Path}, {"vulns", vulns}});
  }
  return out;
}

// Decoded strings came out of the parser, so they are valid UTF-8 and dump
// does not throw.
json reparse(const json& value) {
  json out;
  if (scrutel::ParseJSON(value.dump(), out)) std::abort();
  return out;
}

void checkEntry(const json& doc) {
  scrutel::OsvEntry entry;
  if (scrutel::DecodeEntry(doc, entry)) return;
  const json encoded = encodeEntry(entry);
  scrutel::OsvEntry again;
  if (scrutel::DecodeEntry(reparse(encoded), again)) std::abort();
  if (encodeEntry(again) != encoded) std::abort();
}

void checkIndex(const json& doc) {
  std::vector<scrutel::IndexModuleEntry> index;
  if (scrutel::DecodeModuleIndex(doc, index)) return;
  const json encoded = encodeIndex(index);
  std::vector<scrutel::IndexModuleEntry> again;
  if (scrutel::DecodeModuleIndex(reparse(encoded), again)) std::abort();
  if (encodeIndex(again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json doc;
  if (scrutel::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size), doc)) {
    return 0;
  }
  checkEntry(doc);
  checkIndex(doc);
  return 0;
}
