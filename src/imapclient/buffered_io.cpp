/*
 * Buffers both directions of a connection. Reads are served from the part of buf_ between pos_ and
 * end_, and the connection is asked for more when that part is empty, so lines and counted blocks
 * can follow each other without losing bytes. Writes gather in a string until Flush, or until the
 * next one would not fit.
 */
#include "imapclient/buffered_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "imapclient/errors.h"

namespace imapclient {

const base::Error ErrLiteralTooLarge = base::Error::New("imap: literal too large");

// Overwrites the buffer, so it may be called only when pos_ == end_. Emptying it first means a
// failed read leaves no stale bytes.
base::Error BufferedReader::fill() {
  pos_ = 0;
  end_ = 0;
  auto got = raw_->Read(buf_.data(), buf_.size());
  if (!got.Ok()) return got.Err();
  if (*got == 0) return ErrEOF;
  end_ = *got;
  return {};
}

base::Result<std::string> BufferedReader::ReadLine(size_t maxBytes) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (auto err = fill()) return err;
    }
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', end_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : end_ - pos_;
    // Checked before appending, so the line never outgrows maxBytes, its LF included.
    if (line.size() + take > maxBytes) {
      return base::Errorf("response line longer than {} bytes", maxBytes);
    }
    line.append(start, take);
    pos_ += take;
    if (lf) return line;
  }
}

base::Result<std::string> BufferedReader::ReadExact(uint64_t n) {
  if (n > kMaxLiteralBytes) {
    return base::Error::WithCause(
        fmt::format("literal of {} bytes exceeds the limit of {} bytes", n, kMaxLiteralBytes),
        ErrLiteralTooLarge);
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

base::Error BufferedWriter::Write(std::string_view data) {
  // With 4000 bytes held, 200 more would make 4200, over 4096: the held ones go out first, which
  // keeps the order.
  if (buf_.size() + data.size() > kWriteBufferBytes) {
    if (auto err = Flush()) return err;
    if (data.size() >= kWriteBufferBytes) return raw_->Write(data);
  }
  buf_.append(data);
  return {};
}

base::Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  auto err = raw_->Write(buf_);
  // Cleared after a failure too, so bytes that may have gone out are not sent twice.
  buf_.clear();
  return err;
}

}  // namespace imapclient
