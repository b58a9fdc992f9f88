#include "imapclient/sasl.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "imapclient/errors.h"
#include "imapclient/parser.h"

namespace imapclient {

namespace {

// Built on first use: ErrUnsafeText, their cause, lives in another file,
// whose static initialisation may come later.
const base::Error& errSeparator() {
  static const base::Error err =
      base::Error::WithCause("imap: text contains the SASL separator 0x01", ErrUnsafeText);
  return err;
}
const base::Error& errNotBearerToken() {
  static const base::Error err = base::Error::WithCause(
      "imap: bearer token holds a space, control or non-ASCII byte", ErrUnsafeText);
  return err;
}

// A 0x01 would end the field early and let the rest pose as another one.
base::Error checkField(std::string_view text) {
  if (auto err = CheckLineText(text)) return err;
  if (text.find('\x01') != std::string_view::npos) return errSeparator();
  return {};
}

// RFC 6750's b64token is printable ASCII without spaces; anything else is a
// mix-up on the caller's side, not a token.
base::Error checkToken(std::string_view token) {
  if (auto err = CheckLineText(token)) return err;
  if (token.empty()) return base::Error::New("imap: bearer token is empty");
  for (char c : token) {
    if (c < '!' || c > '~') return errNotBearerToken();
  }
  return {};
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // In whole groups of three bytes, so that only the last piece is padded.
  constexpr size_t kPiece = 3 * 4096;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    std::string_view piece = data.substr(at, kPiece);
    const size_t start = out.size();
    out.resize(start + 4 * ((piece.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  const base::Error invalid = base::Error::New("imap: invalid base64");
  if (text.size() % 4 != 0) return invalid;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Char(text[i])) return invalid;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  // One call per group of four keeps the int lengths small whatever the size.
  constexpr size_t kPiece = 4 * 4096;
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    std::string_view piece = text.substr(at, kPiece);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    if (n < 0) return invalid;
    written += static_cast<size_t>(n);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - padding);
  return out;
}

base::Result<std::string> PlainMessage(std::string_view user, std::string_view password) {
  if (auto err = CheckLineText(user)) return err;
  if (auto err = CheckLineText(password)) return err;
  std::string out;
  out += '\0';
  out += user;
  out += '\0';
  out += password;
  return out;
}

base::Result<std::string> XOAuth2Message(std::string_view user, std::string_view token) {
  if (auto err = checkField(user)) return err;
  if (auto err = checkToken(token)) return err;
  return fmt::format(
      "user={}\x01"
      "auth=Bearer {}\x01\x01",
      user, token);
}

base::Result<std::string> OAuthBearerMessage(std::string_view user, std::string_view host, int port,
                                             std::string_view token) {
  if (auto err = checkField(user)) return err;
  if (auto err = checkField(host)) return err;
  if (auto err = checkToken(token)) return err;
  std::string saslname;
  for (char c : user) {
    if (c == '=') {
      saslname += "=3D";
    } else if (c == ',') {
      saslname += "=2C";
    } else {
      saslname += c;
    }
  }
  return fmt::format(
      "n,a={},\x01host={}\x01port={}\x01"
      "auth=Bearer {}\x01\x01",
      saslname, host, port, token);
}

OAuthFailure ParseOAuthFailure(std::string_view json) {
  OAuthFailure failure;
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return failure;
  // A server may send a number where a string is usual ("status": 400).
  const auto field = [&doc](const char* key) -> std::string {
    const auto it = doc.find(key);
    if (it == doc.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  failure.status = field("status");
  failure.schemes = field("schemes");
  failure.scope = field("scope");
  return failure;
}

}  // namespace imapclient
