/*
 * Turns request heads and examinations into flat byte strings and back. Both sides build on one
 * eight-byte little-endian integer, and a string is that integer as its length followed by its
 * bytes. No field carries a tag, so an encoder and its decoder must list the same fields in the
 * same order. Decoding reads straight through without checking each step, because a failed read
 * leaves the Reader broken and one Ok() at the end rejects the whole frame.
 */
#include "examination/examination_protocol.h"

namespace examination {

namespace {

// Lowest byte first, whatever the host's byte order: 258 becomes 02 01 and six zero bytes.
void putUint(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putString(std::string& out, std::string_view s) {
  putUint(out, s.size());
  out.append(s);
}

// Reads the fields of a frame in turn; any overrun marks it broken.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  uint64_t Uint() {
    if (data_.size() < 8) return fail();
    const uint64_t v = FrameSize(data_);
    data_.remove_prefix(8);
    return v;
  }
  std::string String() {
    const uint64_t n = Uint();
    // Compared with what is left before any bytes are copied, so a false length cannot cause a
    // large allocation.
    if (n > data_.size()) return fail(), std::string();
    std::string s(data_.substr(0, n));
    data_.remove_prefix(n);
    return s;
  }
  // Leftover bytes count as malformed too, so a frame with extra fields is refused.
  bool Ok() const { return ok_ && data_.empty(); }

 private:
  // Emptying the view makes every later read fail as well, with zeros and empty strings as
  // results.
  uint64_t fail() {
    ok_ = false;
    data_ = {};
    return 0;
  }
  std::string_view data_;
  bool ok_ = true;
};

const base::Error errMalformed = base::Error::New("malformed frame");

}  // namespace

std::string FrameHeader(uint64_t size) {
  std::string out;
  putUint(out, size);
  return out;
}

// The caller must have at least eight bytes at hand, as none are checked here. The cast to
// unsigned char keeps a byte such as 0xff from being sign-extended over the higher ones.
uint64_t FrameSize(std::string_view header) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(header[i])} << (8 * i);
  return v;
}

std::string EncodeRequestHead(const RequestHead& head) {
  std::string out;
  // The length covers message bytes only if they follow on the socket: 1000 bytes sent that way
  // give 40 + 1000 = 1040, while a message in the ring gives 40.
  const uint64_t following = head.ringOffset == kNotInRing ? head.messageSize : 0;
  putUint(out, kRequestHeadSize - kFrameHeaderSize + following);
  putUint(out, head.collectNames ? 1 : 0);
  putUint(out, head.cpuSeconds);
  putUint(out, head.memoryBytes);
  putUint(out, head.messageSize);
  putUint(out, head.ringOffset);
  return out;
}

base::Result<RequestHead> DecodeRequestHead(std::string_view data) {
  if (data.size() != kRequestHeadSize) return errMalformed;
  Reader in(data);
  const uint64_t frame = in.Uint();
  RequestHead head;
  head.collectNames = in.Uint() != 0;
  head.cpuSeconds = static_cast<uint32_t>(in.Uint());
  head.memoryBytes = in.Uint();
  head.messageSize = in.Uint();
  head.ringOffset = in.Uint();
  const uint64_t following = head.ringOffset == kNotInRing ? head.messageSize : 0;
  constexpr uint64_t kHeadAfterPrefix = kRequestHeadSize - kFrameHeaderSize;
  // A message size so large that the frame's length would wrap around.
  if (following > ~uint64_t{0} - kHeadAfterPrefix) return errMalformed;
  if (!in.Ok() || frame != kHeadAfterPrefix + following) return errMalformed;
  return head;
}

// Unlike a request head, the result has no length prefix of its own; it is the frame's content
// only.
std::string EncodeExamination(const Examination& exam) {
  std::string out;
  putString(out, exam.summary.from);
  putString(out, exam.summary.subject);
  putString(out, exam.summary.date);
  putString(out, exam.compactDate);
  putUint(out, exam.invoice ? 1 : 0);
  putUint(out, exam.names.size());
  for (const auto& name : exam.names) putString(out, name);
  putUint(out, exam.detectorFailures.size());
  for (const auto& failure : exam.detectorFailures) {
    putString(out, failure.fileName);
    putString(out, failure.error.Message());
  }
  putUint(out, exam.walkError ? 1 : 0);
  // Written even without an error, so that the decoder can read both fields unconditionally.
  putString(out, exam.walkError ? exam.walkError.Message() : "");
  putString(out, exam.summary.messageID);
  putString(out, exam.summary.infoMark);
  return out;
}

base::Result<Examination> DecodeExamination(std::string_view frame) {
  Reader in(frame);
  Examination exam;
  exam.summary.from = in.String();
  exam.summary.subject = in.String();
  exam.summary.date = in.String();
  exam.compactDate = in.String();
  exam.invoice = in.Uint() != 0;
  // Each entry takes at least eight bytes, which bounds the counts of a broken frame.
  for (uint64_t n = std::min<uint64_t>(in.Uint(), frame.size() / 8); n > 0; --n)
    exam.names.push_back(in.String());
  // A failure is two strings, hence at least sixteen bytes.
  for (uint64_t n = std::min<uint64_t>(in.Uint(), frame.size() / 16); n > 0; --n) {
    std::string fileName = in.String();
    exam.detectorFailures.push_back({std::move(fileName), base::Error::New(in.String())});
  }
  const bool walkFailed = in.Uint() != 0;
  std::string walkError = in.String();
  if (walkFailed) exam.walkError = base::Error::New(std::move(walkError));
  exam.summary.messageID = in.String();
  exam.summary.infoMark = in.String();
  if (!in.Ok()) return errMalformed;
  return exam;
}

}  // namespace examination
