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

json encodeEntry(const scrutel::OSVEntry& entry) {
  json references = json::array();
  for (const auto& r : entry.references) references.push_back({{"type", r.type}, {"url", r.url}});
  json severity = json::array();
  for (const auto& s : entry.severity) severity.push_back({{"type", s.type}, {"score", s.score}});
  json affected = json::array();
  for (const auto& a : entry.affected) {
    json ranges = json::array();
    for (const auto& r : a.ranges) {
      json events = json::array();
      for (const auto& e : r.events) {
        events.push_back(
            {{"introduced", e.introduced}, {"fixed", e.fixed}, {"last_affected", e.lastAffected}});
      }
      ranges.push_back({{"type", r.type}, {"events", events}});
    }
    affected.push_back(
        {{"package", {{"ecosystem", a.package.ecosystem}, {"name", a.package.name}}},
         {"ranges", ranges},
         {"database_specific",
          {{"severity", a.databaseSpecific.severity}, {"cvss", a.databaseSpecific.cvss}}}});
  }
  return {{"id", entry.id},           {"summary", entry.summary},
          {"details", entry.details}, {"withdrawn", entry.withdrawn},
          {"aliases", entry.aliases}, {"upstream", entry.upstream},
          {"references", references}, {"severity", severity},
          {"affected", affected}};
}

json encodeIndex(const std::vector<scrutel::IndexModuleEntry>& index) {
  json out = json::array();
  for (const auto& module : index) {
    json vulns = json::array();
    for (const auto& v : module.vulns) vulns.push_back({{"id", v.id}});
    out.push_back({{"path", module.path}, {"vulns", vulns}});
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
  scrutel::OSVEntry entry;
  if (scrutel::DecodeEntry(doc, entry)) return;
  const json encoded = encodeEntry(entry);
  scrutel::OSVEntry again;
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
