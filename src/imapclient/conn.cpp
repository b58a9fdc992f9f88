#include "imapclient/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/quote.h"
#include "imapclient/time_limits.h"

namespace imapclient {

conn::conn(std::unique_ptr<NetConn> raw, base::Writer* debug)
    : raw_(std::move(raw)),
      r_(std::make_unique<bufferedReader>(raw_.get())),
      w_(std::make_unique<bufferedWriter>(raw_.get())),
      debug_(debug) {}

std::string conn::nextTag() { return fmt::format("A{}", tagSeq_.fetch_add(1) + 1); }

void conn::transcript(std::string_view entry) {
  if (debug_ != nullptr) debug_->Write(entry);  // a failing sink must not fail the command
}

base::Error conn::writeLine(std::string_view line) { return writeLineDebug(line, line); }

base::Error conn::writeLineDebug(std::string_view line, std::string_view shown) {
  if (debug_ != nullptr) transcript(fmt::format("C: {}\n", shown));
  base::Error err = w_->write(line);
  if (!err) err = w_->write("\r\n");
  if (!err) err = w_->flush();
  if (err) broken_ = true;
  return err;
}

base::Result<std::string> conn::readLine() {
  auto line = r_->readLine(kMaxLineBytes);
  if (!line.ok()) {
    broken_ = true;
    std::lock_guard lock(noticesMu_);
    if (!bye_.empty()) return base::Wrap(fmt::format("after {}", base::Quote(bye_)), line.error());
    return line.error();
  }
  std::string& text = *line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (debug_ != nullptr) transcript(fmt::format("S: {}\n", text));
  if (text.rfind("* ", 0) == 0) noteWarning(text);
  return line;
}

void conn::noteWarning(std::string_view line) {
  const response r = parseLine(line);
  const std::string status = toUpper(r.status);
  const bool alert = status == "OK" && toUpper(r.rest).find("[ALERT]") != std::string::npos;
  if (status != "NO" && status != "BAD" && status != "BYE" && !alert) return;
  std::string text = r.rest.empty() ? status : fmt::format("{} {}", status, r.rest);
  std::lock_guard lock(noticesMu_);
  if (status == "BYE") bye_ = text;
  // Nobody may ask for them (a one-shot command): keep only the first few.
  constexpr size_t kMaxNotices = 16;
  if (notices_.size() < kMaxNotices) notices_.push_back(std::move(text));
}

std::vector<std::string> conn::takeNotices() {
  std::lock_guard lock(noticesMu_);
  return std::exchange(notices_, {});
}

base::Result<std::string> conn::readExact(uint64_t n) {
  auto data = r_->readExact(n);
  if (!data.ok()) {
    broken_ = true;
    return data;
  }
  if (debug_ == nullptr) return data;
  if (n <= 200) {
    transcript(fmt::format("S: {}\n", *data));
  } else {
    transcript(fmt::format("S: [{} bytes literal]\n", n));
  }
  return data;
}

base::Error conn::writeLiteral(std::string_view data) { return writeLiteralData(data, true); }

base::Error conn::writeLiteralData(std::string_view data, bool endLine) {
  transcript(fmt::format("C: [{} bytes literal]\n", data.size()));
  base::Error err = w_->write(data);
  if (!err && endLine) err = w_->write("\r\n");
  if (!err) err = w_->flush();
  if (err) broken_ = true;
  return err;
}

void conn::setDeadline(base::Clock::time_point deadline) { raw_->SetDeadline(deadline); }

base::Error conn::close() { return raw_->Close(); }

base::Result<response> conn::readTagged(const base::Context& ctx, std::string_view tag) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto line = readLine();
    if (!line.ok()) return line.error();
    response r = parseLine(*line);
    if (isTagged(r, tag)) return r;
  }
}

sendResult conn::send(const base::Context& ctx, std::string_view tag, const commandLine& line) {
  sendResult result;
  std::string text = std::string(tag) + " ";
  std::string shown = text;
  const auto& parts = line.parts();
  for (size_t i = 0; i < parts.size(); ++i) {
    const commandPart& part = parts[i];
    if (!part.literal) {
      text += part.text;
      shown += part.shown;
      continue;
    }
    if ((result.writeErr = writeLineDebug(text, shown))) return result;
    text.clear();
    shown.clear();
    for (;;) {
      if (ctx.Done()) {
        result.readErr = ctx.Err();
        return result;
      }
      auto reply = readLine();
      if (!reply.ok()) {
        result.readErr = reply.error();
        return result;
      }
      response r = parseLine(*reply);
      if (isContinuation(r)) break;
      if (isTagged(r, tag)) {
        result.completion = std::move(r);
        return result;
      }
    }
    bool last = i + 1 == parts.size();
    if ((result.writeErr = writeLiteralData(part.text, last))) return result;
  }
  if (!text.empty() || parts.empty() || !parts.back().literal) {
    result.writeErr = writeLineDebug(text, shown);
  }
  return result;
}

base::Error conn::upgradeTLS(const std::string& host) {
  if (auto err = raw_->StartTLS(host)) return err;
  r_ = std::make_unique<bufferedReader>(raw_.get());
  w_ = std::make_unique<bufferedWriter>(raw_.get());
  return {};
}

conn::watch::watch(conn& c, const base::Context& ctx, std::optional<base::Clock::duration> limit)
    : c_(c) {
  NetConn* raw = c.raw_.get();
  if (limit) raw->SetDeadline(base::Clock::now() + *limit);
  previousStallLimit_ = raw->SetStallLimit(exchangeLimit());
  stop_ = base::AfterFunc(ctx, [raw] { raw->SetDeadline(base::Clock::now()); });
}

conn::watch::~watch() {
  stop_();
  c_.setDeadline(base::Clock::time_point{});
  c_.raw_->SetStallLimit(previousStallLimit_);
}

}  // namespace imapclient
