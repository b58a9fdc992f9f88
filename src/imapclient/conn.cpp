#include "imapclient/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace imapclient {

base::Error bufferedReader::fill() {
  pos_ = 0;
  end_ = 0;
  auto got = raw_->Read(buf_.data(), buf_.size());
  if (!got.ok()) return got.error();
  if (*got == 0) return ErrEOF;
  end_ = *got;
  return {};
}

base::Result<std::string> bufferedReader::readLine(size_t maxBytes) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (auto err = fill()) return err;
    }
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - pos_;
    if (line.size() + take > maxBytes) {
      return base::Errorf("response line longer than {} bytes", maxBytes);
    }
    line.append(start, take);
    pos_ += take;
    if (lf) return line;
  }
}

base::Result<std::string> bufferedReader::readExact(uint64_t n) {
  if (n > kMaxLiteralBytes) {
    return base::Errorf("literal of {} bytes exceeds the limit of {} bytes", n, kMaxLiteralBytes);
  }
  std::string data;
  // Capacity only: pages are touched as data arrives, so an announcement
  // without data costs no memory, and the data is copied once.
  data.reserve(static_cast<size_t>(n));
  while (data.size() < n) {
    if (pos_ == end_) {
      if (auto err = fill()) {
        if (base::Is(err, ErrEOF)) return base::Error::WithCause("unexpected EOF", ErrEOF);
        return err;
      }
    }
    size_t take = std::min<size_t>(end_ - pos_, static_cast<size_t>(n) - data.size());
    data.append(buf_.data() + pos_, take);
    pos_ += take;
  }
  return data;
}

base::Error bufferedWriter::write(std::string_view data) {
  if (buf_.size() + data.size() > kWriteBufferBytes) {
    if (auto err = flush()) return err;
    if (data.size() >= kWriteBufferBytes) return raw_->Write(data);
  }
  buf_.append(data);
  return {};
}

base::Error bufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto err = raw_->Write(buf_);
  buf_.clear();
  return err;
}

commandLine& commandLine::add(std::string_view text) { return addMasked(text, text); }

commandLine& commandLine::addMasked(std::string_view text, std::string_view shown) {
  if (!parts_.empty() && !parts_.back().literal) {
    parts_.back().text += text;
    parts_.back().shown += shown;
  } else {
    parts_.push_back({std::string(text), std::string(shown), false});
  }
  return *this;
}

base::Error commandLine::addString(std::string_view value, bool masked) {
  auto quoted = quoteString(value);
  if (!quoted.ok()) return quoted.error();
  if (!needsLiteral(value)) {
    addMasked(*quoted, masked ? "\"***\"" : std::string_view(*quoted));
    return {};
  }
  // 8-bit text must travel as a literal; the transcript shows only its size.
  add(fmt::format("{{{}}}", value.size()));
  parts_.push_back({std::string(value), std::string(), true});
  return {};
}

std::string commandLine::text() const {
  std::string out;
  for (const auto& part : parts_) out += part.text;
  return out;
}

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
  if (auto err = w_->write(line)) return err;
  if (auto err = w_->write("\r\n")) return err;
  return w_->flush();
}

base::Result<std::string> conn::readLine() {
  auto line = r_->readLine(kMaxLineBytes);
  if (!line.ok()) return line.error();
  std::string& text = *line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (debug_ != nullptr) transcript(fmt::format("S: {}\n", text));
  return line;
}

base::Result<std::string> conn::readExact(uint64_t n) {
  auto data = r_->readExact(n);
  if (!data.ok()) return data;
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
  if (auto err = w_->write(data)) return err;
  if (endLine) {
    if (auto err = w_->write("\r\n")) return err;
  }
  return w_->flush();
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
  stop_ = base::AfterFunc(ctx, [raw] { raw->SetDeadline(base::Clock::now()); });
}

conn::watch::~watch() {
  stop_();
  c_.setDeadline(base::Clock::time_point{});
}

}  // namespace imapclient
