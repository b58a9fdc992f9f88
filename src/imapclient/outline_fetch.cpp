/*
 * Turns the text of one untagged FETCH response into an outline. ReadResponseArgs first splits the
 * whole text into nested arguments; ParseOutlineFetch then checks the frame around them and walks
 * the item list in pairs of name and value. What it reads gathers in a local object that is
 * returned only once the last pair has passed, so a caller gets a whole outline or an error.
 */
#include "imapclient/outline_fetch.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/body_structure.h"
#include "imapclient/parser.h"
#include "imapclient/response_args.h"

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
  // An origin needs at least three characters, as in "<0>"; the size test comes first so that the
  // substr between the brackets cannot underflow.
  if (!origin.empty() && (origin.size() < 3 || origin.front() != '<' || origin.back() != '>' ||
                          !ParseUint64(origin.substr(1, origin.size() - 2)))) {
    return std::nullopt;
  }
  // The 5 is the length of "BODY[", which the caller must have matched already: "BODY[1.MIME]" has
  // its bracket at 11 and gives the 6 characters "1.MIME".
  return item.substr(5, close - 5);
}

}  // namespace

base::Result<OutlineFetch> ParseOutlineFetch(std::string_view response) {
  const ResponseArgs read = ReadResponseArgs(response);
  if (!read.Ok()) return malformed(read.fault);
  const std::vector<ResponseArg>& args = read.args;
  if (args.empty() || !args[0].IsAtom("*")) return malformed("not an untagged response");
  const auto sequence = args.size() > 1 ? args[1].Number() : std::nullopt;
  if (!sequence || *sequence == 0 || *sequence > std::numeric_limits<uint32_t>::max()) {
    return malformed("expected a sequence number");
  }
  if (args.size() < 3 || !args[2].IsAtom("FETCH")) return malformed("not FETCH");
  if (args.size() != 4 || args[3].kind != ResponseArg::Kind::kList) {
    return malformed("expected one list of items");
  }

  OutlineFetch out;
  out.sequence = static_cast<uint32_t>(*sequence);
  std::set<std::string> seen;
  const std::vector<ResponseArg>& items = args[3].items;
  for (size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != ResponseArg::Kind::kAtom) return malformed("expected an item");
    const std::string item = base::AsciiUpper(items[i].text);
    if (i + 1 == items.size()) return malformed(fmt::format("{} without a value", item));
    const ResponseArg& value = items[i + 1];
    if (item.starts_with("BODY[")) {
      const auto section = sectionOf(item);
      const auto text = value.NString();
      // NString() has two layers: none for a value that is no string, which is refused here, and
      // an inner none for NIL, which is stored below as empty text.
      if (!section || section->empty() || !text) {
        return malformed(fmt::format("bad item {}", base::Quote(item)));
      }
      // The key leaves out the origin, so "BODY[1]" and "BODY[1]<0>" count as the same section
      // twice.
      if (!out.outline.sections.emplace(*section, text->value_or("")).second) {
        return malformed(fmt::format("section {} twice", base::Quote(*section)));
      }
      continue;
    }
    // BODY[...] items never get here, since the map of sections already catches their duplicates.
    if (!seen.insert(item).second) return malformed(fmt::format("{} twice", base::Quote(item)));
    if (item == "UID") {
      const auto uid = value.Number();
      if (!uid || *uid == 0 || *uid > std::numeric_limits<uint32_t>::max()) {
        return malformed("expected a UID");
      }
      out.uid = static_cast<UID>(*uid);
    } else if (item == "RFC822.SIZE") {
      const auto size = value.Number();
      if (!size) return malformed("expected a size");
      out.outline.size = *size;
    } else if (item == "BODYSTRUCTURE") {
      auto structure = ReadBodyStructure(value);
      if (!structure.Ok()) return structure.Err();
      out.outline.structure = std::move(*structure);
    } else if (item == "FLAGS" || item == "MODSEQ") {
      // Only the shape is checked; flags and mod-sequence are not kept.
      if (value.kind != ResponseArg::Kind::kList) {
        return malformed(fmt::format("expected a list after {}", item));
      }
    } else {
      return malformed(fmt::format("unexpected item {}", base::Quote(item)));
    }
  }
  return out;
}

}  // namespace imapclient
