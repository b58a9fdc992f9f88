#include "imapclient/outline_fetch.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/body_structure.h"
#include "imapclient/parser.h"
#include "imapclient/response_reader.h"

namespace imapclient {

namespace {

base::Error malformed(std::string_view what) {
  return base::Error::New(fmt::format("outline fetch: {}", what));
}

// The section of a "BODY[section]" or "BODY[section]<origin>" item, in
// upper case; none when anything else follows the bracket.
std::optional<std::string> sectionOf(const std::string& item) {
  const size_t close = item.find(']');
  if (close == std::string::npos) return std::nullopt;
  const std::string_view origin = std::string_view(item).substr(close + 1);
  if (!origin.empty() && (origin.size() < 3 || origin.front() != '<' || origin.back() != '>' ||
                          !ParseUint64(origin.substr(1, origin.size() - 2)))) {
    return std::nullopt;
  }
  return item.substr(5, close - 5);
}

}  // namespace

base::Result<OutlineFetch> ParseOutlineFetch(std::string_view response) {
  ResponseReader outer(response);
  if (!outer.Consume('*')) return malformed("not an untagged response");
  const auto sequence = outer.Number();
  if (!sequence || *sequence == 0 || *sequence > std::numeric_limits<uint32_t>::max()) {
    return malformed("expected a sequence number");
  }
  const auto keyword = outer.Atom();
  if (!keyword || !base::EqualFoldAscii(*keyword, "FETCH")) return malformed("not FETCH");
  const auto items = outer.List();
  if (!items || !outer.AtEnd()) return malformed("expected one list of items");

  OutlineFetch out;
  out.sequence = static_cast<uint32_t>(*sequence);
  std::set<std::string> seen;
  ResponseReader reader(*items);
  while (!reader.AtEnd()) {
    const auto name = reader.Atom();
    if (!name) return malformed("expected an item");
    const std::string item = base::AsciiUpper(*name);
    if (item.starts_with("BODY[")) {
      const auto section = sectionOf(item);
      const auto text = reader.NString();
      if (!section || section->empty() || !text) {
        return malformed(fmt::format("bad item {}", base::Quote(item)));
      }
      if (!out.outline.sections.emplace(*section, text->value_or("")).second) {
        return malformed(fmt::format("section {} twice", base::Quote(*section)));
      }
      continue;
    }
    if (!seen.insert(item).second) return malformed(fmt::format("{} twice", base::Quote(item)));
    if (item == "UID") {
      const auto uid = reader.Number();
      if (!uid || *uid == 0 || *uid > std::numeric_limits<uint32_t>::max()) {
        return malformed("expected a UID");
      }
      out.uid = static_cast<UID>(*uid);
    } else if (item == "RFC822.SIZE") {
      const auto size = reader.Number();
      if (!size) return malformed("expected a size");
      out.outline.size = *size;
    } else if (item == "BODYSTRUCTURE") {
      const auto inside = reader.List();
      if (!inside) return malformed("expected a structure");
      // The list with its parentheses, which the strict parser wants.
      auto structure = ParseBodyStructure(std::string_view(inside->data() - 1, inside->size() + 2));
      if (!structure.Ok()) return structure.Err();
      out.outline.structure = std::move(*structure);
    } else if (item == "FLAGS" || item == "MODSEQ") {
      if (!reader.List()) return malformed(fmt::format("expected a list after {}", item));
    } else {
      return malformed(fmt::format("unexpected item {}", base::Quote(item)));
    }
  }
  return out;
}

}  // namespace imapclient
