/*
 * Forwards text to another writer line by line and shortens long frames, a frame being a run of
 * lines opened by one that isFrameStart accepts. Write collects data in buf_ until a line is
 * complete, so a line may arrive in several calls. Lines beyond maxLines_ are only counted, and
 * flush reports that count when the next frame begins and resets both counters.
 */
#include "log/trunc_writer.h"

#include <fmt/format.h>

namespace logging {

base::Error truncWriter::Write(std::string_view data) {
  buf_.append(data);
  size_t start = 0;
  base::Error err;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos;) {
    // The view points into buf_, which therefore must not change until the loop is done; the erase
    // comes after it.
    const std::string_view line(buf_.data() + start, nl + 1 - start);
    start = nl + 1;
    if (isFrameStart(line)) flush();
    // With maxLines_ at 2, a frame of five lines has two written and three counted, and the next
    // frame start puts out "[... 3 more lines]".
    if (++lineCount_ > maxLines_) {
      ++suppressed_;
      continue;
    }
    // start is already past this line, so a line whose write fails is not tried again.
    if ((err = w_.Write(line))) break;  // the rest stays buffered for the next call
  }
  buf_.erase(0, start);
  return err;
}

void truncWriter::flush() {
  if (suppressed_ > 0) (void)w_.Write(fmt::format("[... {} more lines]\n", suppressed_));
  lineCount_ = 0;
  suppressed_ = 0;
}

bool truncWriter::isFrameStart(std::string_view line) {
  if (line.substr(0, 3) == "C: " || line.substr(0, 3) == "S: ") line.remove_prefix(3);
  if (line.substr(0, 2) == "* " || line.substr(0, 2) == "+ ") return true;
  bool letter = false, digit = false;
  size_t i = 0;
  for (; i < line.size() && i < 12; ++i) {
    const char c = line[i];
    if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      break;
    }
  }
  // Accepts a word of 1 to 11 capitals and digits, with at least one of each, before a space: "A12
  // OK" starts a frame, "OK done" does not. The loop goes up to 12 so that a longer word shows as
  // i == 12 and is refused.
  return i >= 1 && i <= 11 && i < line.size() && line[i] == ' ' && letter && digit;
}

std::unique_ptr<truncWriter> newTruncWriter(base::Writer& w, int maxLines) {
  return std::make_unique<truncWriter>(w, maxLines);
}

}  // namespace logging
