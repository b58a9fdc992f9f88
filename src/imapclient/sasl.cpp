#include "imapclient/sasl.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "base/parse_int.h"
#include "imapclient/errors.h"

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

base::Error checkLine(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return ErrUnsafeText;
  }
  return {};
}

// A 0x01 would end the field early and let the rest pose as another one.
base::Error checkField(std::string_view text) {
  if (auto err = checkLine(text)) return err;
  if (text.find('\x01') != std::string_view::npos) return errSeparator();
  return {};
}

// RFC 6750's b64token is printable ASCII without spaces; anything else is a
// mix-up on the caller's side, not a token.
base::Error checkToken(std::string_view token) {
  if (auto err = checkLine(token)) return err;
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

void appendUTF8(std::string& out, uint32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

// A small reader for the one flat JSON object a refusing server sends.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (i_ < text_.size() &&
           (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\r' || text_[i_] == '\n')) {
      ++i_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool AtString() {
    SkipSpace();
    return i_ < text_.size() && text_[i_] == '"';
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (i_ < text_.size()) {
      char c = text_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= text_.size()) return std::nullopt;
      char e = text_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::nullopt;
          uint32_t rune = *unit;
          if (rune >= 0xD800 && rune < 0xDC00 && text_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto low = hex4();
            if (!low) return std::nullopt;
            rune = *low >= 0xDC00 && *low < 0xE000
                       ? 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00)
                       : 0xFFFD;
          } else if (rune >= 0xD800 && rune < 0xE000) {
            rune = 0xFFFD;
          }
          appendUTF8(out, rune);
          break;
        }
        default:
          out += e;
          break;
      }
    }
    return std::nullopt;
  }

  // A number, true, false, null, or a nested value kept as written.
  std::string Other() {
    SkipSpace();
    size_t start = i_;
    int depth = 0;
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '"') {
        if (!String()) break;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++i_;
    }
    std::string_view v = text_.substr(start, i_ - start);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\r')) {
      v.remove_suffix(1);
    }
    return std::string(v);
  }

 private:
  std::optional<uint32_t> hex4() {
    if (i_ + 4 > text_.size()) return std::nullopt;
    auto v = base::ParseInt<uint32_t>(text_.substr(i_, 4), {.Base = 16});
    if (!v) return std::nullopt;
    i_ += 4;
    return v;
  }

  std::string_view text_;
  size_t i_ = 0;
};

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
  if (auto err = checkLine(user)) return err;
  if (auto err = checkLine(password)) return err;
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
  JsonReader r(json);
  if (!r.Take('{')) return failure;
  if (r.Take('}')) return failure;
  do {
    auto key = r.String();
    if (!key || !r.Take(':')) break;
    std::string value;
    if (r.AtString()) {
      auto text = r.String();
      if (!text) break;
      value = std::move(*text);
    } else {
      value = r.Other();
    }
    if (*key == "status") {
      failure.Status = std::move(value);
    } else if (*key == "schemes") {
      failure.Schemes = std::move(value);
    } else if (*key == "scope") {
      failure.Scope = std::move(value);
    }
  } while (r.Take(','));
  return failure;
}

}  // namespace imapclient
