/*
 * Checks a writer that shortens a protocol log. Text arrives in pieces of any size and is cut into
 * lines; lines are grouped into frames, each opened by a line that looks like the start of a
 * command or response. Of each frame only the first few lines pass, and the count of the rest is
 * written when the next frame opens.
 */
#include "imapclient/trunc_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using imapclient::TruncWriter;

// After an optional "S: " or "C: " a frame opens with *, + or a tag, followed by a space. The tag
// rows fix its form: an upper-case letter with digits, at most eleven characters, so OK, 123 and
// a1 do not count.
TEST(TruncWriter, FrameStarts) {
  struct Case {
    const char* line;
    bool start;
  } cases[] = {
      {"S: * OK ready\r\n", true},
      {"C: A1 LOGIN a b\r\n", true},
      {"S: + idling\r\n", true},
      {"* 3 EXISTS\r\n", true},
      {"A12345678901 x\r\n", false},    // twelve characters
      {"S: A1234567890 OK\r\n", true},  // eleven
      {"S: OK done\r\n", false},
      {"S: 123 x\r\n", false},
      {"S: A5\r\n", false},
      {"S: A5", false},
      {"S: [900 bytes literal]\n", false},
      {"\n", false},
      {"a1 lower\n", false},
      {"S: )\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncWriter::IsFrameStart(c.line), c.start) << c.line;
}

TEST(TruncWriter, LiteralFrameIsCutAndSummarised) {
  base::StringWriter out;
  TruncWriter w(out, 3);
  // The frame of the answer has seven lines. Three are shown, and the date, the blank line, the
  // body and the closing bracket make the four in the summary.
  for (const char* entry : {"C: A5 UID FETCH 12 BODY[]\r\n", "S: * 12 FETCH (BODY[] {150}\r\n",
                            "S: From: a@b.c\r\nSubject: x\r\nDate: today\r\n\r\nbody\r\n",
                            "S: )\r\n", "S: A5 OK done\r\n"}) {
    EXPECT_FALSE(w.Write(entry));
  }
  EXPECT_EQ(
      out.Text(),
      "C: A5 UID FETCH 12 BODY[]\r\nS: * 12 FETCH (BODY[] {150}\r\nS: From: a@b.c\r\nSubject: x\r\n"
      "[... 4 more lines]\nS: A5 OK done\r\n");
}

TEST(TruncWriter, PartialLinesWaitForTheirLineFeed) {
  base::StringWriter out;
  TruncWriter w(out, 3);
  EXPECT_FALSE(w.Write("S: * OK ha"));
  EXPECT_EQ(out.Text(), "");
  EXPECT_FALSE(w.Write("lf\r\nS: A1 OK\r\nS: A2 OK\r\n"));
  EXPECT_EQ(out.Text(), "S: * OK half\r\nS: A1 OK\r\nS: A2 OK\r\n");
}

TEST(TruncWriter, ShortFramesNeverSummariseAndLastSummaryIsNotWritten) {
  base::StringWriter out;
  TruncWriter w(out, 3);
  // The first frame has exactly three lines, so nothing is left out. The second drops c and d, but
  // no later frame opens to bring out its summary.
  EXPECT_FALSE(w.Write("S: * 1 FETCH\r\nx\r\ny\r\nS: * 2 FETCH\r\na\r\nb\r\nc\r\nd\r\n"));
  EXPECT_EQ(out.Text(), "S: * 1 FETCH\r\nx\r\ny\r\nS: * 2 FETCH\r\na\r\nb\r\n");
}

TEST(TruncWriter, FirstLineOpensAFrameEvenIfItIsNoFrameStart) {
  base::StringWriter out;
  TruncWriter w(out, 1);
  // The opening line uses up the limit of 1, which leaves "more" as the one line counted.
  EXPECT_FALSE(w.Write("continued\r\nmore\r\nS: * OK\r\n"));
  EXPECT_EQ(out.Text(), "continued\r\n[... 1 more lines]\nS: * OK\r\n");
}

class FailingWriter : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    if (fail) return base::Error::New("broken pipe");
    text.append(data);
    return {};
  }
  bool fail = false;
  std::string text;
};

TEST(TruncWriter, FailedWriteKeepsTheRestForLater) {
  FailingWriter out;
  TruncWriter w(out, 3);
  out.fail = true;
  // The error ends this call with the second line still in the buffer; the next Write sends it
  // first.
  EXPECT_TRUE(w.Write("S: * A\r\nS: * B\r\n"));
  out.fail = false;
  EXPECT_FALSE(w.Write("S: * C\r\n"));
  EXPECT_EQ(out.text, "S: * B\r\nS: * C\r\n")
      << "the failed line is lost, the buffered one follows";
}

}  // namespace

// Several connections share standard error: each shown line and summary is
// one write that starts with the connection's mark.
TEST(TruncWriter, PrefixMarksEveryLineInOneWrite) {
  struct CountingWriter : base::Writer {
    base::Error Write(std::string_view data) override {
      writes.emplace_back(data);
      return {};
    }
    std::vector<std::string> writes;
  } out;
  // With a limit of 2 the opening line and x are shown, y and z are counted, and A3 brings out the
  // summary: four writes in all.
  TruncWriter w(out, 2, "[Rechnungen] ");
  EXPECT_FALSE(w.Write("S: * 1 FETCH (BODY[] {9}\r\nx\r\ny\r\nz\r\n"));
  EXPECT_FALSE(w.Write("S: A3 OK done\r\n"));
  EXPECT_EQ(out.writes,
            (std::vector<std::string>{"[Rechnungen] S: * 1 FETCH (BODY[] {9}\r\n",
                                      "[Rechnungen] x\r\n", "[Rechnungen] [... 2 more lines]\n",
                                      "[Rechnungen] S: A3 OK done\r\n"}));
}
