/*
 * Buffers incoming text until a newline completes a line, then counts that line against the
 * current frame. A line that opens a new frame first triggers the note about dropped lines and
 * resets both counters. An unfinished last line stays in the buffer for the next call.
 */
#include "imapclient/trunc_writer.h"

#include <fmt/format.h>

#include "base/ignore.h"

namespace imapclient {

base::Error TruncWriter::Write(std::string_view data) {
  buf_.append(data);
  size_t start = 0;
  base::Error err;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos;) {
    const std::string_view line(buf_.data() + start, nl + 1 - start);
    // Moving on before the write means a line the sink refused is dropped, not sent again. The
    // view points into the buffer, so erasing waits until the loop ends.
    start = nl + 1;
    if (IsFrameStart(line)) flush();
    if (++lineCount_ > maxLines_) {
      ++suppressed_;
      continue;
    }
    if ((err = writeLine(line))) break;  // the rest stays buffered for the next call
  }
  buf_.erase(0, start);
  return err;
}

void TruncWriter::flush() {
  if (suppressed_ > 0) {
    base::Ignore(writeLine(fmt::format("[... {} more lines]\n", suppressed_)),
                 "the count only notes lines already dropped; Write reports the sink's errors "
                 "for the shown lines, and the frame's first line goes to the same sink next");
  }
  lineCount_ = 0;
  suppressed_ = 0;
}

// One write per line, so lines of connections sharing the sink stay whole.
base::Error TruncWriter::writeLine(std::string_view line) {
  if (prefix_.empty()) return w_.Write(line);
  return w_.Write(prefix_ + std::string(line));
}

// Besides "* " and "+ ", a tag counts: 1 to 11 capitals and digits, at least one of each, then a
// space. "A001 OK" stops at i = 4 and passes; "OK done" has no digit and fails.
bool TruncWriter::IsFrameStart(std::string_view line) {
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
  return i >= 1 && i <= 11 && i < line.size() && line[i] == ' ' && letter && digit;
}

std::unique_ptr<TruncWriter> NewTruncWriter(base::Writer& w, int maxLines, std::string prefix) {
  return std::make_unique<TruncWriter>(w, maxLines, std::move(prefix));
}

}  // namespace imapclient
