/*
 * Fetches the body structures of several messages with one UID FETCH and returns them by UID.
 * Responses are read whole and parsed one at a time; one that is too large or unreadable is noted
 * and does not fail the command. The notes are applied only after the tagged completion, when
 * messages with such a response are taken out of the result.
 */
#include <fmt/format.h>

#include "imapclient/client.h"
#include "imapclient/command.h"
#include "imapclient/envelope.h"
#include "imapclient/fetch_completeness.h"

namespace imapclient {

namespace {

// A real message's structure is a few kilobytes; one beyond this is read
// past and its message fetched whole.
constexpr uint64_t kMaxStructureResponseBytes = 1 << 20;

}  // namespace

base::Result<std::map<UID, BodyStructure>> Client::FetchStructures(const base::Context& ctx,
                                                                   const std::vector<UID>& uids) {
  std::map<UID, BodyStructure> structures;
  if (uids.empty()) return structures;
  // A message is only described when every response about it was read.
  FetchCompleteness completeness;
  auto watch = conn_->WithContext(ctx);
  std::string tag = conn_->NextTag();
  CommandLine line;
  line.Add(fmt::format("UID FETCH {} (UID BODYSTRUCTURE)", FormatUIDSet(uids)));
  auto done = RunCommand(
      *conn_, ctx, tag, line, {"fetch structure write", "fetch structure read"},
      [&](const Response& r) -> base::Error {
        // The outer result is a failed read and ends the fetch; an empty inner value means the
        // response went over the limit.
        auto whole = ReadWholeResponse(*conn_, r, kMaxStructureResponseBytes);
        if (!whole.Ok()) return whole.Err();
        if (!IsFetchResponse(r)) return {};
        auto fetched = *whole ? ParseStructureFetch(**whole)
                              : base::Result<StructureFetch>(base::Error::New("too large"));
        if (!fetched.Ok()) {
          completeness.Unreadable(r);
          return {};
        }
        // A FETCH lacking either the UID or the structure, such as a flag change, adds nothing and
        // is not an error.
        if (fetched->uid && fetched->structure) {
          completeness.Read(*fetched->uid, fetched->sequence);
          structures.insert_or_assign(*fetched->uid, std::move(*fetched->structure));
        }
        return {};
      });
  if (!done.Ok()) return done.Err();
  if (auto err = CheckStatus(*done)) return base::Wrap("fetch structure", err);
  // Has to wait until the last response, since an unreadable one may follow a good one for the
  // same message.
  completeness.DropIncomplete(structures);
  return structures;
}

}  // namespace imapclient
