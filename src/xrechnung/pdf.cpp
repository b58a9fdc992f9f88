#include "xrechnung/pdf.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFLogger.hh>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace xrechnung {

namespace {

// The names under which Factur-X, ZUGFeRD (1.0 and 2.0) and XRechnung PDFs
// embed their invoice. ZUGFeRD 2.0 spells its name in lower case.
constexpr std::array<std::string_view, 4> kEmbeddedFileNames = {
    "factur-x.xml", "ZUGFeRD-invoice.xml", "xrechnung.xml", "zugferd-invoice.xml"};

bool isWantedName(std::string_view name) {
  for (auto wanted : kEmbeddedFileNames) {
    if (name == wanted) return true;
  }
  return false;
}

// The last element of a "/"-separated path, trailing separators dropped.
std::string_view lastPathElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct TooLarge : std::exception {
  const char* what() const noexcept override { return "embedded file too large"; }
};

// Collects a stream's decoded bytes and gives up past the size limit.
class BoundedBuffer : public Pipeline {
 public:
  explicit BoundedBuffer(std::size_t limit) : Pipeline("bounded buffer", nullptr), limit_(limit) {}

  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - data_.size()) {
      exceeded_ = true;
      throw TooLarge();
    }
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  bool Exceeded() const { return exceeded_; }
  std::size_t Size() const { return data_.size(); }
  std::string Take() { return std::move(data_); }

 private:
  std::size_t limit_;
  std::string data_;
  bool exceeded_ = false;
};

std::shared_ptr<QPDFLogger> silentLogger() {
  auto logger = QPDFLogger::create();
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  return logger;
}

// The decoded content of an embedded file stream, or nothing when it cannot
// be read in full within `limit` bytes. `used` grows by the bytes decoded.
std::optional<std::string> readEmbeddedFile(QPDFObjectHandle stream, std::size_t limit,
                                            std::size_t& used) {
  BoundedBuffer buffer(limit);
  bool filtered = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&buffer, &filtered, 0, qpdf_dl_all, true);
  } catch (const std::exception&) {
    ok = false;
  }
  used += buffer.Size();
  if (!ok || buffer.Exceeded()) return std::nullopt;
  // Filters qpdf cannot undo would leave encoded bytes behind.
  if (!filtered && !stream.getDict().getKey("/Filter").isNull()) return std::nullopt;
  return buffer.Take();
}

}  // namespace

std::optional<EmbeddedFiles> ExtractEmbeddedXML(std::string_view pdf) {
  EmbeddedFiles files;
  try {
    QPDF doc;
    doc.setLogger(silentLogger());
    doc.setSuppressWarnings(true);
    doc.setAttemptRecovery(true);  // damaged files are common; try to read them anyway
    doc.processMemoryFile("attachment", pdf.data(), pdf.size());
    QPDFEmbeddedFileDocumentHelper helper(doc);
    if (!helper.hasEmbeddedFiles()) return std::nullopt;
    std::vector<std::pair<std::string, std::shared_ptr<QPDFFileSpecObjectHelper>>> wanted;
    for (auto& [identifier, fileSpec] : helper.getEmbeddedFiles()) {
      std::string key(lastPathElement(fileSpec->getFilename()));
      if (key.empty() || key == ".") key = identifier;
      if (isWantedName(key)) wanted.emplace_back(std::move(key), fileSpec);
    }
    // A later file replaces an earlier one of the same key, so the last
    // readable file of each key is the one kept: read from the end and stop
    // at it. A stream that failed once is not decoded again.
    std::size_t used = 0;
    std::set<QPDFObjGen> unreadable;
    for (auto it = wanted.rbegin(); it != wanted.rend() && used < kMaxEmbeddedReadTotal; ++it) {
      const auto& [key, fileSpec] = *it;
      if (files.count(key) != 0) continue;
      QPDFObjectHandle stream = fileSpec->getEmbeddedFileStream();
      if (!stream.isStream() || unreadable.count(stream.getObjGen()) != 0) continue;
      std::size_t limit = std::min(kMaxEmbeddedFileSize, kMaxEmbeddedReadTotal - used);
      if (auto content = readEmbeddedFile(stream, limit, used)) {
        files[key] = std::move(*content);
      } else {
        unreadable.insert(stream.getObjGen());
      }
    }
  } catch (...) {
    // Anything qpdf cannot make sense of counts as "no files".
    return std::nullopt;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

}  // namespace xrechnung
