// The frames that cross the examination worker's pipe: the answer the
// service reads from a worker it cannot trust, and the request head the
// worker reads. Whatever a decoder accepts must encode to a frame that
// decodes to the same value and encodes to the same bytes again.
#include "examination/examination_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool sameExamination(const examination::Examination& a, const examination::Examination& b) {
  if (a.summary.from != b.summary.from || a.summary.subject != b.summary.subject ||
      a.summary.date != b.summary.date || a.summary.messageID != b.summary.messageID ||
      a.summary.infoMark != b.summary.infoMark || a.compactDate != b.compactDate ||
      a.names != b.names || a.invoice != b.invoice ||
      static_cast<bool>(a.walkError) != static_cast<bool>(b.walkError) ||
      a.walkError.Message() != b.walkError.Message() ||
      a.detectorFailures.size() != b.detectorFailures.size()) {
    return false;
  }
  for (size_t i = 0; i < a.detectorFailures.size(); ++i) {
    const auto& x = a.detectorFailures[i];
    const auto& y = b.detectorFailures[i];
    if (x.fileName != y.fileName || !y.error || x.error.Message() != y.error.Message())
      return false;
  }
  return true;
}

void checkExamination(std::string_view frame) {
  auto exam = examination::DecodeExamination(frame);
  if (!exam.Ok()) return;
  const std::string encoded = examination::EncodeExamination(*exam);
  auto again = examination::DecodeExamination(encoded);
  if (!again.Ok() || !sameExamination(*exam, *again)) std::abort();
  if (examination::EncodeExamination(*again) != encoded) std::abort();
}

void checkRequestHead(std::string_view bytes) {
  auto head = examination::DecodeRequestHead(bytes);
  if (!head.Ok()) return;
  const std::string encoded = examination::EncodeRequestHead(*head);
  if (encoded.size() != examination::kRequestHeadSize) std::abort();
  // The length prefix covers the rest of the head at least: no sum wrapped.
  if (examination::FrameSize(encoded) <
      examination::kRequestHeadSize - examination::kFrameHeaderSize) {
    std::abort();
  }
  auto again = examination::DecodeRequestHead(encoded);
  if (!again.Ok()) std::abort();
  if (again->collectNames != head->collectNames || again->cpuSeconds != head->cpuSeconds ||
      again->memoryBytes != head->memoryBytes || again->messageSize != head->messageSize ||
      again->ringOffset != head->ringOffset) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkExamination(bytes);
  // A head is exactly kRequestHeadSize bytes; longer inputs give their start.
  checkRequestHead(bytes.substr(0, examination::kRequestHeadSize));
  return 0;
}
