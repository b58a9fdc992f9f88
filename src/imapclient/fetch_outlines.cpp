#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_completeness.h"
#include "imapclient/outline_fetch.h"
#include "imapclient/section_items.h"

namespace imapclient {

namespace {

// A structure and the headers of a message's parts are a few kilobytes; a
// response beyond this is read past and its message fetched whole.
constexpr uint64_t kMaxOutlineResponseBytes = 2 << 20;

}  // namespace

base::Result<std::map<UID, MessageOutline>> Client::FetchOutlines(
    const base::Context& ctx, const std::vector<UID>& uids,
    const std::vector<std::string>& sections) {
  std::map<UID, MessageOutline> outlines;
  if (uids.empty()) return outlines;
  auto sectionItems = MakeSectionItems(sections);
  if (!sectionItems.Ok()) return base::Wrap("fetch outlines", sectionItems.Err());
  // A message is only outlined when every response about it was read.
  FetchCompleteness completeness;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} (UID RFC822.SIZE BODYSTRUCTURE{})", FormatUIDSet(uids),
                       sectionItems->items));
  auto done = RunCommand(*conn_, ctx, tag, line, {"fetch outlines write", "fetch outlines read"},
                         [&](const Response& r) -> base::Error {
                           auto whole = ReadWholeResponse(*conn_, r, kMaxOutlineResponseBytes);
                           if (!whole.Ok()) return whole.Err();
                           if (!IsFetchResponse(r)) return {};
                           auto fetched =
                               *whole ? ParseOutlineFetch(**whole)
                                      : base::Result<OutlineFetch>(base::Error::New("too large"));
                           if (!fetched.Ok()) {
                             completeness.Unreadable(r);
                             return {};
                           }
                           MessageOutline& got = fetched->outline;
                           // A FETCH without a UID, or with none of the items asked for, is a
                           // flag change.
                           const bool outlined = got.size || got.structure || !got.sections.empty();
                           if (!fetched->uid || !outlined) return {};
                           completeness.Read(*fetched->uid, fetched->sequence);
                           // One message's items may come in several responses.
                           MessageOutline& outline = outlines[*fetched->uid];
                           if (got.size) outline.size = got.size;
                           if (got.structure) outline.structure = std::move(got.structure);
                           for (auto& [section, text] : got.sections) {
                             auto asked = sectionItems->asked.find(section);
                             if (asked == sectionItems->asked.end())
                               continue;  // not asked for: of no use
                             outline.sections.insert_or_assign(asked->second, std::move(text));
                           }
                           return {};
                         });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch outlines", err);
  completeness.DropIncomplete(outlines);
  return outlines;
}

}  // namespace imapclient
