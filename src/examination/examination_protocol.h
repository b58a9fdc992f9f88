#pragma once

// The messages between the scanner and its examination worker. Every frame
// is a 64-bit little-endian length followed by that many bytes; strings in a
// frame are encoded the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "examination/examination.h"

namespace examination {

// A request's head. The message lies in the shared message ring at
// ringOffset, or its bytes follow the head directly (never copied into a
// frame of their own).
inline constexpr uint64_t kNotInRing = ~uint64_t{0};
struct RequestHead {
  bool collectNames = false;
  uint32_t cpuSeconds = 0;   // CPU time the worker may spend on this message
  uint64_t memoryBytes = 0;  // its address space
  uint64_t messageSize = 0;
  uint64_t ringOffset = kNotInRing;
};

// The frame's length prefix and the head's five fields.
constexpr size_t kRequestHeadSize = 48;
std::string EncodeRequestHead(const RequestHead& head);
base::Result<RequestHead> DecodeRequestHead(std::string_view head);

// Errors travel as their text.
std::string EncodeExamination(const Examination& exam);
base::Result<Examination> DecodeExamination(std::string_view frame);

// The frame's length prefix.
std::string FrameHeader(uint64_t size);
constexpr size_t kFrameHeaderSize = 8;
uint64_t FrameSize(std::string_view header);

}  // namespace examination
