#pragma once

// Helpers for building test messages from fixture files.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Base64 with CRLF after every 76 characters, as mail programs send it.
inline std::string Base64(const std::string& data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? alphabet[n & 63] : '=';
    if ((i / 3 + 1) % 19 == 0) out += "\r\n";
  }
  return out;
}

// A message as mail programs send it: a text part and each file as a base64
// attachment of the given media type. The subject also makes its Message-ID.
inline std::string MailWithAttachments(
    const std::string& subject,
    const std::vector<std::pair<std::filesystem::path, std::string>>& files) {
  std::string m =
      "From: Buchhaltung <buchhaltung@lieferant.example>\r\nTo: rechnungen@kunde.example\r\n"
      "Subject: " +
      subject +
      "\r\nDate: Tue, 05 Mar 2024 14:07:09 +0100\r\n"
      "Message-ID: <" +
      subject +
      "@lieferant.example>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_part\"\r\n\r\n"
      "--=_part\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Unterlagen.\r\n";
  for (const auto& [path, type] : files) {
    const std::string file = path.filename().string();
    m += "--=_part\r\nContent-Type: " + type + "; name=\"" + file +
         "\"\r\nContent-Disposition: attachment; filename=\"" + file +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(ReadFile(path)) + "\r\n";
  }
  return m + "--=_part--\r\n";
}

}  // namespace testsupport
