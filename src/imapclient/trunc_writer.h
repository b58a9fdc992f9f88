#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/writer.h"

namespace imapclient {

// Passes an IMAP transcript on line by line but shows only the first
// `maxLines` lines of each frame (a command, a response or a continuation
// request with the lines that follow it), and says how many it dropped when
// the next frame begins. Every line it writes starts with `prefix`, which
// tells apart the connections that share one sink. One per connection; not
// safe for concurrent writers.
class TruncWriter : public base::Writer {
 public:
  TruncWriter(base::Writer& w, int maxLines, std::string prefix = "")
      : w_(w), maxLines_(maxLines), prefix_(std::move(prefix)) {}

  // Always takes all of `data`; reports the sink's error for a shown line.
  base::Error Write(std::string_view data) override;

  static bool IsFrameStart(std::string_view line);

 private:
  void flush();
  base::Error writeLine(std::string_view line);

  base::Writer& w_;
  int maxLines_;
  std::string prefix_;
  int lineCount_ = 0;
  int suppressed_ = 0;
  std::string buf_;
};

std::unique_ptr<TruncWriter> NewTruncWriter(base::Writer& w, int maxLines, std::string prefix = "");

}  // namespace imapclient
