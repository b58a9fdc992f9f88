// Throughput of invoice detection and of the attachment walk.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "mime/attachment.h"
#include "pdf_builder.h"
#include "xrechnung/detector.h"

namespace {

// A file that cannot be opened yields an empty string here, because nothing throws and the stream
// state is not checked.
std::string readSample(const std::string& name) {
  std::ifstream in(std::string(QUORBIT_TEST_DATA) + "/xrechnung/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string randomBytes(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so that timings of different runs compare.
  // Each byte is the low eight bits of one draw.
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string base64Lines(const std::string& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // Three bytes fill 24 bits, read back as four 6-bit indexes. The unsigned cast stops bytes
    // above 0x7F from setting the higher bits too. A lone last byte "M" (0x4D) gives indexes 19
    // and 16, then padding: "TQ==".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    // Columns grow by 4 and 76 is a multiple of 4, so the equality is met exactly, after 19 groups
    // or 57 input bytes.
    if ((column += 4) == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  return out + "\r\n";
}

void detect(benchmark::State& state, const std::string& file) {
  const std::string xml = readSample(file);
  for (auto _ : state) {
    auto detection = xrechnung::Detect(file, xml);
    // An empty result and a result without a match both count as failure; the first test guards
    // the dereference.
    if (!detection || !detection->match) state.SkipWithError("no match");
    // Keeps the optimizer from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(detection);
  }
  state.SetLabel(std::to_string(xml.size() / 1024) + " KiB");
  state.SetItemsProcessed(state.iterations());
}

void BM_DetectSmallUBL(benchmark::State& state) { detect(state, "01.01a-INVOICE_ubl.xml"); }
void BM_DetectLargeUBL(benchmark::State& state) { detect(state, "02.01a-INVOICE_ubl.xml"); }
BENCHMARK(BM_DetectSmallUBL);
BENCHMARK(BM_DetectLargeUBL);

// A 1 MB Factur-X PDF: the CII invoice beside an incompressible attachment.
void BM_IsXRechnungFacturXPDF(benchmark::State& state) {
  // Built once, before the loop, so that neither file reading nor PDF building is timed.
  const std::string pdf = xrechnung::testing::BuildPDF(
      {{"factur-x.xml", "factur-x.xml", readSample("01.01a-INVOICE_uncefact.xml")},
       {"appendix.bin", "appendix.bin", randomBytes(1000 * 1000)}});
  for (auto _ : state) {
    auto match = xrechnung::IsXRechnung("invoice.pdf", "application/pdf", pdf);
    if (!match.Ok() || !*match) state.SkipWithError("no match");
  }
  state.SetLabel(std::to_string(pdf.size() / 1024) + " KiB");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pdf.size()));
}
BENCHMARK(BM_IsXRechnungFacturXPDF);

// A 10 MB message: a short text part and a base64 PDF attachment.
void BM_Walk10MBMessage(benchmark::State& state) {
  std::string message =
      "From: Buchhaltung <rechnung@example.com>\r\nSubject: Rechnung\r\n"
      "Date: Tue, 5 Mar 2024 14:07:09 +0100\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Rechnung.\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"Rechnung.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"Rechnung.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // Base64 turns 3 bytes into 4, hence the factor 3 / 4: 7,500,000 random bytes and the 9-byte PDF
  // header become 10,000,012 characters, plus 263,160 bytes of line ends.
  message += base64Lines("%PDF-1.7\n" + randomBytes(10 * 1000 * 1000 * 3 / 4));
  // The closing boundary must start a line, which holds because base64Lines ends its output with a
  // line break.
  message += "--b--\r\n";
  for (auto _ : state) {
    std::size_t seen = 0;
    mime::HeaderSummary summary;
    auto err = mime::Walk(message, &summary,
                          [&](std::string_view, std::string_view, std::string_view content) {
                            seen += content.size();
                            return base::Error();
                          });
    // The byte count also catches a walk that reports success but hands over no content.
    if (err || seen == 0) state.SkipWithError("walk failed");
  }
  state.SetLabel(std::to_string(message.size() / 1000 / 1000) + " MB");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_Walk10MBMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
