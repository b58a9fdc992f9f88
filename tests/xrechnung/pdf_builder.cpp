/*
 * Builds a PDF in memory from a list of attachments. Each one becomes an embedded-file stream
 * backed by a callback, and its content and padding are produced when qpdf asks for the data.
 */
#include "pdf_builder.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace xrechnung::testing {

std::string BuildPDF(const std::vector<Attachment>& attachments) {
  QPDF doc;
  doc.emptyPDF();
  QPDFEmbeddedFileDocumentHelper files(doc);
  for (const auto& a : attachments) {
    // Content and padding are captured by value, so the callback does not depend on the
    // attachment. It keeps no state between calls and gives the same bytes each time.
    auto provide = [content = a.content, padding = a.paddingSpaces](Pipeline* out) {
      out->write(reinterpret_cast<const unsigned char*>(content.data()), content.size());
      const std::string spaces(1 << 20, ' ');
      // Writes in blocks of at most 1 MiB: padding of 2.5 MiB goes out as 1, 1 and 0.5.
      for (std::size_t left = padding; left > 0;) {
        std::size_t n = std::min(left, spaces.size());
        out->write(reinterpret_cast<const unsigned char*>(spaces.data()), n);
        left -= n;
      }
      out->finish();
    };
    auto stream = QPDFEFStreamObjectHelper::createEFStream(doc, provide);
    if (a.listings == 1) {
      files.replaceEmbeddedFile(a.identifier,
                                QPDFFileSpecObjectHelper::createFileSpec(doc, a.fileName, stream));
      continue;
    }
    // Three listings of "x" become "x0", "x1" and "x2"; zero listings leave the file unlisted.
    for (int i = 0; i < a.listings; ++i) {
      files.replaceEmbeddedFile(a.identifier + std::to_string(i),
                                QPDFFileSpecObjectHelper::createFileSpec(doc, a.fileName, stream));
    }
  }
  // Fast compression keeps building large test files cheap.
  Pl_Flate::setCompressionLevel(1);
  QPDFWriter writer(doc);
  writer.setOutputMemory();
  writer.setCompressStreams(true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace xrechnung::testing
