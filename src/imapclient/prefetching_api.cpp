#include "imapclient/prefetching_api.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/ignore.h"
#include "base/strings.h"
#include "imapclient/errors.h"
#include "imapclient/part_sections.h"

namespace imapclient {

namespace {

// Before any structure was seen: the parts of a text with an attachment or
// two, and of a text and HTML alternative with one.
const std::vector<std::string> kFirstParts = {"1", "1.1", "1.2", "2", "3"};

}  // namespace

std::vector<std::string> PrefetchingAPI::guessedSections() const {
  std::vector<std::string> parts;
  if (partsSeen_.empty()) {
    parts = kFirstParts;
  } else {
    // The most frequent, as many as one command may ask for beside HEADER.
    std::vector<std::pair<size_t, std::string>> byCount;
    for (const auto& [part, count] : partsSeen_) byCount.emplace_back(count, part);
    const size_t room = std::min(byCount.size(), Client::kMaxFetchSections - 1);
    std::partial_sort(byCount.begin(), byCount.begin() + static_cast<std::ptrdiff_t>(room),
                      byCount.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < room; ++i) parts.push_back(byCount[i].second);
    std::sort(parts.begin(), parts.end());
  }
  std::vector<std::string> sections = {"HEADER"};
  for (const std::string& part : parts) sections.push_back(part + ".MIME");
  return sections;
}

base::Result<std::map<imapclient::UID, BodyStructure>> PrefetchingAPI::FetchStructures(
    const base::Context& ctx, std::span<const imapclient::UID> uids) {
  outlineAsked_.clear();
  outlined_.clear();
  if (outlinesRefused_) return ClientAPI::FetchStructures(ctx, uids);
  const std::vector<std::string> sections = guessedSections();
  auto outlines =
      client_.FetchOutlines(ctx, std::vector<imapclient::UID>(uids.begin(), uids.end()), sections);
  if (!outlines.Ok()) {
    const base::Error& err = outlines.Err();
    if (!base::Is(err, ErrServerBAD) && !base::Is(err, ErrServerNO)) return err;
    outlinesRefused_ = true;
    log_.Debug("server refuses structure, size and headers in one command; asking separately",
               {logging::Err(err)});
    return ClientAPI::FetchStructures(ctx, uids);
  }
  earlierSizes_ = std::move(sizes_);
  sizes_.clear();
  outlineAsked_.insert(sections.begin(), sections.end());
  std::map<imapclient::UID, BodyStructure> structures;
  for (auto& [uid, outline] : *outlines) {
    if (outline.size) sizes_[uid] = *outline.size;
    if (!outline.structure) continue;
    Outlined& entry = outlined_[uid];
    entry.own.insert("HEADER");
    for (const std::string& part : LeafSections(*outline.structure)) {
      ++partsSeen_[part];
      entry.own.insert(part + ".MIME");
    }
    entry.texts = std::move(outline.sections);
    structures.emplace(uid, std::move(*outline.structure));
  }
  return structures;
}

base::Result<IMAPAPI::SectionTexts> PrefetchingAPI::FetchSections(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::vector<std::string>& sections) {
  if (outlined_.empty()) return ClientAPI::FetchSections(ctx, uids, sections);
  SectionTexts texts;
  // Messages with a section the outline did not ask for, and those sections.
  std::vector<imapclient::UID> lacking;
  std::set<std::string> lackingSections;
  for (const imapclient::UID uid : uids) {
    const auto found = outlined_.find(uid);
    if (found == outlined_.end()) {
      lacking.push_back(uid);
      lackingSections.insert(sections.begin(), sections.end());
      continue;
    }
    const Outlined& outlined = found->second;
    auto& got = texts[uid];
    bool lacks = false;
    for (const std::string& section : sections) {
      const std::string upper = base::AsciiUpper(section);
      if (!outlined.own.contains(upper)) {
        got.insert_or_assign(section, "");  // as a server answers for a part the message lacks
      } else if (const auto text = outlined.texts.find(upper); text != outlined.texts.end()) {
        got.insert_or_assign(section, text->second);
      } else if (!outlineAsked_.contains(upper)) {
        lackingSections.insert(section);
        lacks = true;
      }
      // Asked for and left out of the answer: not known, so left out here too.
    }
    if (lacks) lacking.push_back(uid);
  }
  if (lacking.empty()) return texts;
  auto more = ClientAPI::FetchSections(
      ctx, lacking, std::vector<std::string>(lackingSections.begin(), lackingSections.end()));
  if (!more.Ok()) return more.Err();
  for (auto& [uid, fetched] : *more) texts[uid].merge(fetched);
  return texts;
}

std::vector<imapclient::UID> PrefetchingAPI::batchOf(const base::Context& ctx,
                                                     std::span<const imapclient::UID> uids) {
  std::vector<imapclient::UID> candidates(
      uids.begin(),
      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), maxBatchMessages_)));
  // The sizes the outlines brought; where one is missing the server is asked.
  std::map<imapclient::UID, uint64_t> sizeOf;
  const auto described = [&](imapclient::UID uid) -> std::optional<uint64_t> {
    if (auto it = sizes_.find(uid); it != sizes_.end()) return it->second;
    if (auto it = earlierSizes_.find(uid); it != earlierSizes_.end()) return it->second;
    return std::nullopt;
  };
  for (const imapclient::UID uid : candidates) {
    const auto size = described(uid);
    if (!size) {
      sizeOf.clear();
      break;
    }
    sizeOf.emplace(uid, *size);
  }
  if (sizeOf.empty()) {
    auto sizes = client_.FetchSizes(ctx, candidates);
    if (!sizes.Ok()) return {};
    sizeOf.insert(sizes->begin(), sizes->end());
  }
  // UIDs in list order while the batch stays within its byte bound; the
  // first one is always taken, however large.
  std::vector<imapclient::UID> batch;
  uint64_t total = 0;
  for (imapclient::UID uid : candidates) {
    auto size = sizeOf.find(uid);
    if (size == sizeOf.end()) break;  // gone from the mailbox: fetched alone, which says so
    if (!batch.empty() && total + size->second > maxBatchBytes_) break;
    total += size->second;
    batch.push_back(uid);
  }
  return batch;
}

base::Result<size_t> PrefetchingAPI::FetchBodiesAhead(
    const base::Context& ctx, std::span<const imapclient::UID> uids,
    const std::function<void(std::string)>& deliver) {
  const std::vector<imapclient::UID> batch =
      uids.size() > 1 ? batchOf(ctx, uids) : std::vector<imapclient::UID>{};
  size_t delivered = 0;
  if (batch.size() > 1) {
    // The server answers in its own order; what comes early waits here. A
    // failed command keeps what it handed on; the rest is asked for again.
    std::map<imapclient::UID, std::string> early;
    const base::Error batchErr =
        client_.FetchBodies(ctx, batch, [&](imapclient::UID uid, std::string body) {
          if (delivered == batch.size()) return;
          if (uid != batch[delivered]) {
            if (std::find(batch.begin() + static_cast<std::ptrdiff_t>(delivered), batch.end(),
                          uid) != batch.end())
              early.emplace(uid, std::move(body));
            return;
          }
          deliver(std::move(body));
          ++delivered;
          while (delivered < batch.size()) {  // those that came early may be next now
            auto it = early.find(batch[delivered]);
            if (it == early.end()) break;
            deliver(std::move(it->second));
            early.erase(it);
            ++delivered;
          }
        });
    base::Ignore(batchErr,
                 "what the batch handed on stays delivered; the messages it did not bring are "
                 "asked for again, and that fetch reports what is wrong");
  }
  if (delivered > 0) return delivered;
  // Nothing to gain from a batch, or it brought nothing: the plain fetch
  // reads the message or reports what is wrong.
  return ClientAPI::FetchBodiesAhead(ctx, uids, deliver);
}

}  // namespace imapclient
