/*
 * Picks atoms, strings, numbers and lists out of one response, with a single position moving left
 * to right through the text. Readers skip spaces, judge the value by its next character and move
 * past it once it is complete. Skip and List call each other to step over nested lists. Atom and
 * List hand out views into the text, which must outlive them.
 */
#include "imapclient/response_reader.h"

#include "base/strings.h"
#include "imapclient/parser.h"

namespace imapclient {

namespace {

bool endsAtom(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' || c == '\n';
}

}  // namespace

void ResponseReader::skipSpaces() {
  while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
}

bool ResponseReader::AtEnd() {
  skipSpaces();
  return pos_ >= text_.size();
}

bool ResponseReader::Consume(char c) {
  skipSpaces();
  if (pos_ >= text_.size() || text_[pos_] != c) return false;
  ++pos_;
  return true;
}

std::optional<std::string_view> ResponseReader::Atom() {
  skipSpaces();
  size_t end = pos_;
  while (end < text_.size() && !endsAtom(text_[end])) {
    // Jumps the bracketed part whole, as its spaces and parentheses would otherwise end the atom:
    // BODY[HEADER.FIELDS (SUBJECT)]<0> stays one atom.
    if (text_[end] == '[') {
      const size_t close = text_.find(']', end);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + 1;
      continue;
    }
    ++end;
  }
  if (end == pos_) return std::nullopt;
  std::string_view atom = text_.substr(pos_, end - pos_);
  pos_ = end;
  return atom;
}

std::optional<std::string> ResponseReader::String() {
  skipSpaces();
  if (pos_ >= text_.size()) return std::nullopt;
  if (text_[pos_] == '"') {
    std::string out;
    for (size_t i = pos_ + 1; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        pos_ = i + 1;
        return out;
      }
      // Drops the backslash and takes the next character as it is, so an escaped quote does not
      // end the string.
      if (c == '\\') {
        if (++i >= text_.size()) return std::nullopt;
      }
      out += text_[i];
    }
    return std::nullopt;
  }
  if (text_[pos_] == '{') {
    const size_t close = text_.find('}', pos_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view digits = text_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    auto size = ParseUint64(digits);
    if (!size || text_.substr(close + 1, 2) != "\r\n") return std::nullopt;
    // For "{5}" CRLF "hello" at position 0, close is 2 and the bytes start at 5. CR and LF were
    // just found there, so start is at most the text's size and the subtraction below cannot wrap.
    const size_t start = close + 3;
    if (*size > text_.size() - start) return std::nullopt;
    pos_ = start + *size;
    return std::string(text_.substr(start, *size));
  }
  return std::nullopt;
}

std::optional<std::optional<std::string>> ResponseReader::NString() {
  const size_t at = pos_;
  if (auto atom = Atom()) {
    // A quoted "NIL" is no atom and is read as text below. The outer optional says that a value
    // was read, the inner one is empty for NIL.
    if (base::EqualFoldAscii(*atom, "NIL")) return std::optional<std::string>();
    pos_ = at;
    return std::nullopt;
  }
  if (auto text = String()) return std::optional<std::string>(std::move(*text));
  return std::nullopt;
}

std::optional<std::string> ResponseReader::AString() {
  if (auto atom = Atom()) return std::string(*atom);
  return String();
}

std::optional<uint64_t> ResponseReader::Number() {
  const size_t at = pos_;
  auto atom = Atom();
  if (!atom) return std::nullopt;
  auto n = ParseUint64(*atom);
  if (!n) pos_ = at;
  return n;
}

std::optional<std::string_view> ResponseReader::List() {
  const size_t at = pos_;
  if (!Consume('(')) return std::nullopt;
  const size_t start = pos_;
  // Tries the closing bracket first, since Skip fails on one. For "(a b)" start is 1 and pos_ ends
  // at 5, which leaves the three characters "a b".
  while (!Consume(')')) {
    if (AtEnd() || !Skip()) {
      pos_ = at;
      return std::nullopt;
    }
  }
  return text_.substr(start, pos_ - 1 - start);
}

bool ResponseReader::Skip() {
  skipSpaces();
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  if (c == '(') return List().has_value();
  if (c == '"' || c == '{') return String().has_value();
  return Atom().has_value();
}

}  // namespace imapclient
