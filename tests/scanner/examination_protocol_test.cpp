/*
 * Checks that an examination and a request come through encoding and decoding unchanged, and that
 * a damaged encoding is refused. The round trips compare field by field, and the refusal test
 * cuts, pads and falsifies encodings that were good before.
 */
#include "scanner/examination_protocol.h"

#include <gtest/gtest.h>

namespace scanner {
namespace {

// Gathers values that a careless encoding would lose: non-ASCII text, CRLF inside a field, empty
// strings, and an error whose text is empty.
Examination sample() {
  Examination exam;
  exam.summary = {"Ärger <a@b.example>", "Rechnung\r\nzwei", ""};
  // The explicit length 8 keeps the bytes after the NUL; from the bare literal the name would end
  // at "nul".
  exam.names = {"a.xml", "", std::string("nul\0byte", 8)};
  exam.tagged = true;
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
    auto got = decodeExamination(encodeExamination(sent));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->summary.From, sent.summary.From);
    EXPECT_EQ(got->summary.Subject, sent.summary.Subject);
    EXPECT_EQ(got->summary.Date, sent.summary.Date);
    EXPECT_EQ(got->names, sent.names);
    EXPECT_EQ(got->tagged, sent.tagged);
    ASSERT_EQ(got->detectorFailures.size(), sent.detectorFailures.size());
    for (size_t i = 0; i < sent.detectorFailures.size(); ++i) {
      EXPECT_EQ(got->detectorFailures[i].fileName, sent.detectorFailures[i].fileName);
      EXPECT_EQ(got->detectorFailures[i].error.Message(), sent.detectorFailures[i].error.Message());
      EXPECT_TRUE(got->detectorFailures[i].error) << "an empty text is still an error";
    }
    EXPECT_EQ(static_cast<bool>(got->walkError), static_cast<bool>(sent.walkError));
    EXPECT_EQ(got->walkError.Message(), sent.walkError.Message());
  }
}

TEST(ExaminationProtocol, ARequestArrivesWhole) {
  // 7 + 4 + 1 + 4 makes 16 characters, so length 17 takes in the literal's closing NUL too: one
  // NUL inside the message and one at its end.
  examinationRequest sent{true, 30, uint64_t{1} << 30, std::string("From: x\r\n\r\n\0body", 17)};
  auto got = decodeRequest(encodeRequest(sent));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->collectNames);
  EXPECT_EQ(got->cpuSeconds, 30u);
  EXPECT_EQ(got->memoryBytes, uint64_t{1} << 30);
  EXPECT_EQ(got->message, sent.message);
  // Eight different bytes, so a swapped or dropped one shows.
  EXPECT_EQ(frameSize(frameHeader(0x0102030405060708)), 0x0102030405060708u);
}

TEST(ExaminationProtocol, TornOrPaddedFramesAreRefused) {
  const std::string exam = encodeExamination(sample());
  const std::string request = encodeRequest({false, 1, 2, "message"});
  // Cuts at each length from 0 to size - 1, so every field boundary is covered.
  for (size_t cut = 0; cut < exam.size(); ++cut)
    EXPECT_FALSE(decodeExamination(exam.substr(0, cut)).ok()) << cut;
  for (size_t cut = 0; cut < request.size(); ++cut)
    EXPECT_FALSE(decodeRequest(request.substr(0, cut)).ok()) << cut;
  EXPECT_FALSE(decodeExamination(exam + "x").ok());
  EXPECT_FALSE(decodeRequest(request + "x").ok());
  // A count far beyond the frame does not make the reader allocate for it.
  std::string huge = encodeExamination(Examination{});
  // The offset is tied to the layout of an empty Examination and must move with it.
  huge.replace(32, 8, frameHeader(~uint64_t{0}));
  EXPECT_FALSE(decodeExamination(huge).ok());
}

}  // namespace
}  // namespace scanner
