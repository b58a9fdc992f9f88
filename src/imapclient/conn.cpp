/*
 * Carries IMAP lines and literals over one network stream and copies them to the transcript when
 * there is a sink. Reads and writes pass through buffers over raw_, and a failed one sets broken_.
 * Lines read that start with "* " go through noteWarning, which keeps warnings for TakeNotices and
 * the last BYE for later read errors. Send switches between writing and reading while a command
 * holds literals; its caller then reads on to the tagged completion, unless Send already returned
 * it. UpgradeTLS swaps the buffers under all of this, so it needs a moment with no command under
 * way.
 */
#include "imapclient/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ignore.h"
#include "base/quote.h"
#include "base/strings.h"
#include "imapclient/time_limits.h"

namespace imapclient {

// The buffers take raw_.get(), as the parameter is empty after the move; raw_ is declared before
// them and so is set first.
Conn::Conn(std::unique_ptr<NetConn> raw, base::Writer* debug)
    : raw_(std::move(raw)),
      r_(std::make_unique<BufferedReader>(raw_.get())),
      w_(std::make_unique<BufferedWriter>(raw_.get())),
      debug_(debug) {}

// fetch_add returns the old count, so the first tag is A1.
std::string Conn::NextTag() { return fmt::format("A{}", tagSeq_.fetch_add(1) + 1); }

void Conn::transcript(std::string_view entry) {
  if (debug_ != nullptr) {
    base::Ignore(debug_->Write(entry),
                 "the transcript is for debugging only; a failing sink must "
                 "not fail the command");
  }
}

base::Error Conn::WriteLine(std::string_view line) { return WriteLineDebug(line, line); }

base::Error Conn::WriteLineDebug(std::string_view line, std::string_view shown) {
  if (debug_ != nullptr) transcript(fmt::format("C: {}\n", shown));
  base::Error err = w_->Write(line);
  if (!err) err = w_->Write("\r\n");
  if (!err) err = w_->Flush();
  if (err) broken_ = true;
  return err;
}

base::Result<std::string> Conn::ReadLine() {
  auto line = r_->ReadLine(kMaxLineBytes);
  if (!line.Ok()) {
    broken_ = true;
    base::MutexLock lock(noticesMu_);
    // A BYE read earlier explains why the stream ended, so the error names it.
    if (!bye_.empty()) return base::Wrap(fmt::format("after {}", base::Quote(bye_)), line.Err());
    return line.Err();
  }
  std::string& text = *line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (debug_ != nullptr) transcript(fmt::format("S: {}\n", text));
  if (text.rfind("* ", 0) == 0) noteWarning(text);
  return line;
}

void Conn::noteWarning(std::string_view line) {
  const Response r = ParseLine(line);
  const std::string status = base::AsciiUpper(r.status);
  // An OK is worth keeping just for its alert, while NO, BAD and BYE count by status alone.
  const bool alert = status == "OK" && base::ContainsFoldAscii(r.rest, "[ALERT]");
  if (status != "NO" && status != "BAD" && status != "BYE" && !alert) return;
  std::string text = r.rest.empty() ? status : fmt::format("{} {}", status, r.rest);
  base::MutexLock lock(noticesMu_);
  if (status == "BYE") bye_ = text;
  // Nobody may ask for them (a one-shot command): keep only the first few.
  constexpr size_t kMaxNotices = 16;
  if (notices_.size() < kMaxNotices) notices_.push_back(std::move(text));
}

std::vector<std::string> Conn::TakeNotices() {
  base::MutexLock lock(noticesMu_);
  return std::exchange(notices_, {});
}

base::Result<std::string> Conn::ReadExact(uint64_t n) {
  auto data = r_->ReadExact(n);
  if (!data.Ok()) {
    broken_ = true;
    return data;
  }
  if (debug_ == nullptr) return data;
  // A literal of 200 bytes is shown in full, one of 201 as its size.
  if (n <= 200) {
    transcript(fmt::format("S: {}\n", *data));
  } else {
    transcript(fmt::format("S: [{} bytes literal]\n", n));
  }
  return data;
}

base::Error Conn::WriteLiteral(std::string_view data) { return writeLiteralData(data, true); }

// With endLine the CRLF after the data ends the whole command. Without it the line stays open,
// since a further part continues it.
base::Error Conn::writeLiteralData(std::string_view data, bool endLine) {
  transcript(fmt::format("C: [{} bytes literal]\n", data.size()));
  base::Error err = w_->Write(data);
  if (!err && endLine) err = w_->Write("\r\n");
  if (!err) err = w_->Flush();
  if (err) broken_ = true;
  return err;
}

void Conn::SetDeadline(base::Clock::time_point deadline) { raw_->SetDeadline(deadline); }

base::Error Conn::Close() { return raw_->Close(); }

// Lines before the completion are dropped, apart from the warnings ReadLine notes.
base::Result<Response> Conn::ReadTagged(const base::Context& ctx, std::string_view tag) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto line = ReadLine();
    if (!line.Ok()) return line.Err();
    Response r = ParseLine(*line);
    if (IsTagged(r, tag)) return r;
  }
}

SendResult Conn::Send(const base::Context& ctx, std::string_view tag, const CommandLine& line) {
  SendResult result;
  std::string text = std::string(tag) + " ";
  std::string shown = text;
  const auto& parts = line.Parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    const CommandPart& part = parts[i];
    if (!part.literal) {
      text += part.text;
      shown += part.shown;
      continue;
    }
    // The text gathered so far goes out first, because the server must agree before the literal's
    // data may follow.
    if ((result.writeErr = WriteLineDebug(text, shown))) return result;
    text.clear();
    shown.clear();
    for (;;) {
      if (ctx.Done()) {
        result.readErr = ctx.Err();
        return result;
      }
      auto reply = ReadLine();
      if (!reply.Ok()) {
        result.readErr = reply.Err();
        return result;
      }
      Response r = ParseLine(*reply);
      if (IsContinuation(r)) break;
      // A tagged reply here means the command is over, for instance refused with NO. The data must
      // stay unsent, or the server would read it as a new command.
      if (IsTagged(r, tag)) {
        result.completion = std::move(r);
        return result;
      }
    }
    bool last = i + 1 == parts.size();
    if ((result.writeErr = writeLiteralData(part.text, last))) return result;
  }
  // A final literal has already ended the line with its own CRLF. An empty text part after a
  // literal still needs this write, as that literal was sent without one.
  if (!text.empty() || parts.empty() || !parts.back().literal) {
    result.writeErr = WriteLineDebug(text, shown);
  }
  return result;
}

base::Error Conn::UpgradeTLS(const std::string& host) {
  // On failure the old buffers stay in place.
  if (auto err = raw_->StartTLS(host)) return err;
  r_ = std::make_unique<BufferedReader>(raw_.get());
  w_ = std::make_unique<BufferedWriter>(raw_.get());
  return {};
}

Conn::Watch::Watch(Conn& c, const base::Context& ctx, std::optional<base::Clock::duration> limit)
    : c_(c) {
  NetConn* raw = c.raw_.get();
  // Without a limit, a deadline set earlier stays in force.
  if (limit) raw->SetDeadline(base::Clock::now() + *limit);
  previousStallLimit_ = raw->SetStallLimit(ExchangeLimit());
  ending_ = base::AfterFunc(ctx, [raw] { raw->SetDeadline(base::Clock::now()); });
}

Conn::Watch::~Watch() {
  // Stopped before the deadline is removed, or ctx ending in between could put an expired deadline
  // on a connection no longer watched.
  ending_.Stop();
  c_.SetDeadline(base::Clock::time_point{});
  c_.raw_->SetStallLimit(previousStallLimit_);
}

}  // namespace imapclient
