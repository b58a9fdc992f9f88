#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_completeness.h"

namespace imapclient {

namespace {

// The headers of a message's parts are a few kilobytes; a response beyond
// this is read past and its message fetched whole.
constexpr uint64_t kMaxSectionsResponseBytes = 1 << 20;

// Letters, digits and dots: the section specifiers FetchSections asks for,
// and nothing that could change the command's syntax.
bool isPlainSection(std::string_view section) {
  if (section.empty()) return false;
  for (char c : section) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.') return false;
  }
  return true;
}

}  // namespace

base::Result<std::map<UID, std::map<std::string, std::string>>> Client::FetchSections(
    const base::Context& ctx, const std::vector<UID>& uids,
    const std::vector<std::string>& sections) {
  std::map<UID, std::map<std::string, std::string>> texts;
  if (uids.empty() || sections.empty()) return texts;
  if (sections.size() > kMaxFetchSections) {
    return base::Error::New(
        fmt::format("fetch sections: {} sections, at most {}", sections.size(), kMaxFetchSections));
  }
  // The server echoes a section in whatever case it likes; the caller gets
  // it back as asked.
  std::map<std::string, std::string> asked;
  std::string items = "UID";
  for (const std::string& section : sections) {
    if (!isPlainSection(section)) {
      return base::Error::New(fmt::format("fetch sections: bad section {}", base::Quote(section)));
    }
    if (asked.emplace(base::AsciiUpper(section), section).second) {
      items += fmt::format(" BODY.PEEK[{}]", section);
    }
  }
  FetchCompleteness completeness;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} ({})", FormatUIDSet(uids), items));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch sections write", "fetch sections read"},
                         [&](const Response& r) -> base::Error {
                           auto whole = ReadWholeResponse(*conn_, r, kMaxSectionsResponseBytes);
                           if (!whole.Ok()) return whole.Err();
                           if (!IsFetchResponse(r)) return {};
                           auto fetched =
                               *whole ? ParseSectionFetch(**whole)
                                      : base::Result<SectionFetch>(base::Error::New("too large"));
                           if (!fetched.Ok()) {
                             completeness.Unreadable(r);
                             return {};
                           }
                           if (!fetched->uid) return {};
                           for (auto& [section, text] : fetched->sections) {
                             auto it = asked.find(section);
                             if (it == asked.end()) continue;  // not asked for: of no use
                             completeness.Read(*fetched->uid, fetched->sequence);
                             texts[*fetched->uid].insert_or_assign(it->second, std::move(text));
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch sections", err);
  completeness.DropIncomplete(texts);
  return texts;
}

}  // namespace imapclient
