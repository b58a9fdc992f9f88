/*
 * Checks the byte form in which a request head and an examination result travel. Values are
 * encoded, decoded and compared field by field, then the encoded bytes are cut, padded or altered,
 * and the decoder must refuse them. A request head carries a length prefix that must agree with
 * its message size and with whether the message sits in the ring.
 */
#include "examination/examination_protocol.h"

#include <gtest/gtest.h>

namespace examination {
namespace {

// Fills the fields with values that a careless encoding would damage: non-ASCII letters, a line
// break, empty strings and a zero byte. The length 8 is needed because the string would otherwise
// end after "nul".
Examination sample() {
  Examination exam;
  exam.summary = {"Ärger <a@b.example>", "Rechnung\r\nzwei", "", "<r42@lieferant.example>",
                  "user-guide-v1"};
  exam.compactDate = "2024-03-05 14:07:09";
  exam.names = {"a.xml", "", std::string("nul\0byte", 8)};
  exam.invoice = true;
  exam.detectorFailures = {{"x.pdf", base::Error::New("pdf: broken xref")},
                           {"", base::Error::New("")}};
  exam.walkError = base::Error::New("mime: bad boundary");
  return exam;
}

TEST(ExaminationProtocol, AnExaminationArrivesWhole) {
  Examination withoutErrors = sample();
  withoutErrors.detectorFailures.clear();
  withoutErrors.walkError = {};
  for (const Examination& sent : {sample(), withoutErrors, Examination{}}) {
    auto got = DecodeExamination(EncodeExamination(sent));
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->summary.from, sent.summary.from);
    EXPECT_EQ(got->summary.subject, sent.summary.subject);
    EXPECT_EQ(got->summary.date, sent.summary.date);
    EXPECT_EQ(got->summary.messageID, sent.summary.messageID);
    EXPECT_EQ(got->summary.infoMark, sent.summary.infoMark);
    EXPECT_EQ(got->compactDate, sent.compactDate);
    EXPECT_EQ(got->names, sent.names);
    EXPECT_EQ(got->invoice, sent.invoice);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the sent size.
    ASSERT_EQ(got->detectorFailures.size(), sent.detectorFailures.size());
    for (size_t i = 0; i < sent.detectorFailures.size(); ++i) {
      EXPECT_EQ(got->detectorFailures[i].fileName, sent.detectorFailures[i].fileName);
      EXPECT_EQ(got->detectorFailures[i].error.Message(), sent.detectorFailures[i].error.Message());
      EXPECT_TRUE(got->detectorFailures[i].error) << "an empty text is still an error";
    }
    // Compared apart from the message, because an empty message alone does not tell an error from
    // none.
    EXPECT_EQ(static_cast<bool>(got->walkError), static_cast<bool>(sent.walkError));
    EXPECT_EQ(got->walkError.Message(), sent.walkError.Message());
  }
}

TEST(ExaminationProtocol, ARequestHeadArrivesWhole) {
  // The length prefix covers the rest of the head and the message bytes
  // that follow it, which a message in the ring does not have.
  const struct {
    // 0 is a valid place in the ring, so only kNotInRing means that the message follows the head.
    uint64_t ringOffset;
    uint64_t following;
  } cases[] = {{kNotInRing, 17}, {4096, 0}, {0, 0}};
  for (const auto& c : cases) {
    const RequestHead sent{true, 30, uint64_t{1} << 30, 17, c.ringOffset};
    const std::string head = EncodeRequestHead(sent);
    ASSERT_EQ(head.size(), kRequestHeadSize);
    // The prefix does not count its own bytes. Outside the ring it adds the 17 message bytes.
    EXPECT_EQ(FrameSize(head), kRequestHeadSize - kFrameHeaderSize + c.following);
    auto got = DecodeRequestHead(head);
    ASSERT_TRUE(got.Ok());
    EXPECT_TRUE(got->collectNames);
    EXPECT_EQ(got->cpuSeconds, 30u);
    EXPECT_EQ(got->memoryBytes, uint64_t{1} << 30);
    EXPECT_EQ(got->messageSize, 17u);
    EXPECT_EQ(got->ringOffset, c.ringOffset);
  }
  EXPECT_EQ(FrameSize(FrameHeader(0x0102030405060708)), 0x0102030405060708u);
}

// The cuts run from nothing up to one byte short. For the largest message size, the rest of the
// head plus 2^64 - 1 wraps to one less than the rest of the head.
TEST(ExaminationProtocol, TornOrPaddedFramesAreRefused) {
  const std::string exam = EncodeExamination(sample());
  const std::string request = EncodeRequestHead({false, 1, 2, 7, kNotInRing});
  for (size_t cut = 0; cut < exam.size(); ++cut)
    EXPECT_FALSE(DecodeExamination(exam.substr(0, cut)).Ok()) << cut;
  for (size_t cut = 0; cut < request.size(); ++cut)
    EXPECT_FALSE(DecodeRequestHead(request.substr(0, cut)).Ok()) << cut;
  EXPECT_FALSE(DecodeExamination(exam + "x").Ok());
  EXPECT_FALSE(DecodeRequestHead(request + "x").Ok());
  // A length prefix that disagrees with the message size.
  std::string mismatched = request;
  // The right prefix is the head size minus 8 plus 7, so this one is too large by a single byte.
  mismatched.replace(0, 8, FrameHeader(kRequestHeadSize));
  EXPECT_FALSE(DecodeRequestHead(mismatched).Ok());
  // A message so large that the length prefix wraps around below the head's.
  EXPECT_FALSE(DecodeRequestHead(EncodeRequestHead({false, 1, 2, ~uint64_t{0}, kNotInRing})).Ok());
  // A count far beyond the frame does not make the reader allocate for it.
  std::string huge = EncodeExamination(Examination{});
  // Overwrites eight bytes in place, so the frame keeps its length and only the count is wrong.
  huge.replace(40, 8, FrameHeader(~uint64_t{0}));  // the count of names
  EXPECT_FALSE(DecodeExamination(huge).Ok());
}

}  // namespace
}  // namespace examination
