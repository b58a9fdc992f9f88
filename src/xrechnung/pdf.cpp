#include "xrechnung/pdf.h"

#include <array>
#include <exception>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFLogger.hh>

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

struct tooLarge : std::exception {
  const char* what() const noexcept override { return "embedded file too large"; }
};

// Collects a stream's decoded bytes and gives up past the size limit.
class boundedBuffer : public Pipeline {
 public:
  boundedBuffer() : Pipeline("bounded buffer", nullptr) {}

  void write(unsigned char const* data, size_t len) override {
    if (len > kMaxEmbeddedFileSize - data_.size()) {
      exceeded_ = true;
      throw tooLarge();
    }
    data_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

  bool exceeded() const { return exceeded_; }
  std::string take() { return std::move(data_); }

 private:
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
// be read in full within the size limit.
std::optional<std::string> readEmbeddedFile(QPDFFileSpecObjectHelper& spec) {
  QPDFObjectHandle stream = spec.getEmbeddedFileStream();
  if (!stream.isStream()) return std::nullopt;
  boundedBuffer buffer;
  bool filtered = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&buffer, &filtered, 0, qpdf_dl_all, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || buffer.exceeded()) return std::nullopt;
  // Filters qpdf cannot undo would leave encoded bytes behind.
  if (!filtered && !stream.getDict().getKey("/Filter").isNull()) return std::nullopt;
  return buffer.take();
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
    for (auto& [identifier, spec] : helper.getEmbeddedFiles()) {
      std::string fileName = spec->getFilename();
      std::string key(lastPathElement(fileName));
      if (key.empty() || key == ".") key = identifier;
      if (!isWantedName(key)) continue;
      if (auto content = readEmbeddedFile(*spec)) files[key] = std::move(*content);
    }
  } catch (...) {
    // Anything qpdf cannot make sense of counts as "no files".
    return std::nullopt;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

}  // namespace xrechnung
