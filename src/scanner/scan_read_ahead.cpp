#include "scanner/scan_read_ahead.h"

#include <deque>
#include <span>
#include <tuple>

#include "base/time.h"
#include "imapclient/envelope.h"
#include "mime/header_summary.h"
#include "scanner/structure_decision.h"

namespace scanner {

namespace {

// The Date field as the message lines show it. Read with the IMAP client's
// date reader: the examination's own needs the mail parser, which only the
// examination worker loads.
std::string compactDate(std::string_view dateField) {
  if (auto t = imapclient::ParseIMAPDate(dateField); t.Ok())
    return base::FormatDateTime(t->Local());
  return std::string(dateField);
}

}  // namespace

ScanReadAhead::ScanReadAhead(const base::Context& ctx, imapclient::IMAPAPI& imap,
                             std::vector<imapclient::UID> uids, examination::Examiner& examiner,
                             bool collectNames, bool structureFirst)
    : imap_(imap),
      uids_(std::move(uids)),
      examiner_(examiner),
      collectNames_(collectNames),
      structureFirst_(structureFirst) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  fetchThread_ = std::thread([this] { fetchAll(); });
  examineThread_ = std::thread([this] { examineAll(); });
}

ScanReadAhead::~ScanReadAhead() {
  cancel_();
  bodies_.Close();
  examinations_.Close();
  fetchThread_.join();
  examineThread_.join();
}

size_t ScanReadAhead::decideBatch(size_t first, std::vector<bool>& wanted) {
  const std::span<const imapclient::UID> batch =
      std::span<const imapclient::UID>(uids_).subspan(first).first(
          std::min(kStructureBatch, uids_.size() - first));
  StructureDecision decision = DecideByStructure(ctx_, imap_, batch);
  withoutStructure_ += decision.withoutStructure;
  wanted = std::move(decision.readWhole);
  headers_ = std::move(decision.headers);
  return first + batch.size();
}

// Bodies are queued without waiting while a fetch command runs, since the
// caller may be waiting for the connection to tag a message while the queue
// is full; the wait for room comes between commands.
void ScanReadAhead::fetchAll() {
  const std::span<const imapclient::UID> uids(uids_);
  size_t next = 0;
  // With structure first: the batch decided last, from `decidedFrom` on.
  std::vector<bool> wanted;
  size_t decidedFrom = 0;
  size_t decidedEnd = structureFirst_ ? 0 : uids.size();
  const auto isWanted = [&](size_t i) { return !structureFirst_ || wanted[i - decidedFrom]; };
  // Hands on the messages before `end` that were decided by structure.
  const auto passDecided = [&](size_t end) {
    for (; next < end; ++next) {
      std::string header = std::move(headers_[uids[next]]);
      const size_t size = header.size();
      bodies_.PushNow(FetchedText{std::move(header), true}, size);
    }
  };
  while (next < uids.size()) {
    if (ctx_.Done()) break;
    if (!bodies_.WaitForRoom()) return;
    if (next >= decidedEnd) {
      decidedFrom = next;
      decidedEnd = decideBatch(next, wanted);
      if (ctx_.Done()) break;
    }
    // The next messages to be read whole, asked for together however far
    // apart they are, so that a few among many cost one command.
    std::vector<imapclient::UID> toRead;
    std::vector<size_t> positions;
    for (size_t i = next; i < decidedEnd && toRead.size() < kStructureBatch; ++i) {
      if (!isWanted(i)) continue;
      toRead.push_back(uids[i]);
      positions.push_back(i);
    }
    if (toRead.empty()) {
      passDecided(decidedEnd);
      continue;
    }
    size_t delivered = 0;
    auto taken = imap_.FetchBodiesAhead(ctx_, toRead, [&](std::string body) {
      passDecided(positions[delivered++]);
      const size_t size = body.size();
      bodies_.PushNow(FetchedText{std::move(body), false}, size);
      ++next;
    });
    if (!taken.Ok()) {
      passDecided(positions.front());
      bodies_.PushNow(taken.Err(), 0);
      ++next;
    }
  }
  bodies_.Finish();
}

// Keeps up to kExaminationsInFlight messages (and kBytesInFlight, or one
// larger message) with the examiner, so that it never waits for the next
// one, and hands the examinations on in order.
void ScanReadAhead::examineAll() {
  // Per message taken, in order: the error that fetching it gave, or none
  // while the examiner has it.
  struct TakenMessage {
    base::Error fetchError;
    size_t bytes = 0;
    bool ruledOut = false;  // by its structure: never at the examiner
    std::string header{};   // of a message ruled out
  };
  std::deque<TakenMessage> taken;
  size_t atExaminer = 0;
  size_t bytesAtExaminer = 0;
  bool more = true;
  while (!ctx_.Done()) {
    if (!taken.empty() && taken.front().fetchError) {
      if (!examinations_.Push(taken.front().fetchError, 1)) break;
      taken.pop_front();
      continue;
    }
    if (!taken.empty() && taken.front().ruledOut) {
      examination::Examination decided;
      decided.decidedByStructure = true;
      decided.summary = mime::SummarizeHeader(taken.front().header);
      decided.compactDate = compactDate(decided.summary.date);
      if (!examinations_.Push(std::move(decided), 1)) break;
      taken.pop_front();
      continue;
    }
    if (more && atExaminer < kExaminationsInFlight &&
        (atExaminer == 0 || bytesAtExaminer < kBytesInFlight)) {
      // Wait for a body only when nothing is waiting to be collected.
      bool ended = false;
      auto body = taken.empty() ? bodies_.Pop() : bodies_.TryPop(&ended);
      if (body && body->Ok() && (*body)->decidedByStructure) {
        taken.push_back({{}, 0, true, std::move((*body)->text)});
        continue;
      }
      if (body && body->Ok()) {
        const size_t bytes = (*body)->text.size();
        examiner_.Submit(std::move((*body)->text), collectNames_);
        taken.push_back({{}, bytes});
        ++atExaminer;
        bytesAtExaminer += bytes;
        continue;
      }
      if (body) {
        taken.push_back({body->Err(), 0});
        continue;
      }
      if (taken.empty() || ended) more = false;
    }
    if (taken.empty()) {
      if (!more) break;
      continue;
    }
    examination::Examination exam = examiner_.Collect(ctx_);
    bytesAtExaminer -= taken.front().bytes;
    taken.pop_front();
    --atExaminer;
    if (!examinations_.Push(std::move(exam), 1)) break;
  }
  examiner_.Abandon();  // what a stopped scan left with it
  examinations_.Finish();
}

base::Result<examination::Examination> ScanReadAhead::Next() {
  if (auto exam = examinations_.Pop()) return std::move(*exam);
  // The threads stop early only when the scan's context ended.
  if (auto err = ctx_.Err()) return err;
  return base::Error::New("no more messages read ahead");
}

}  // namespace scanner
