#include "xrechnung/xml_tokenizer.h"

#include <climits>

#include "base/quote.h"
#include "base/strings.h"

namespace xrechnung {

const base::Error ErrEndOfInput = base::Error::New("unexpected end of input");

namespace {

// Expat joins namespace name and local name with this character. Local names
// never contain a space, so the last one separates them.
constexpr XML_Char kNamespaceSeparator = ' ';

// Input is handed to Expat in pieces of this size, so that stopping early
// leaves the rest of a large document untouched.
constexpr std::size_t kChunkSize = 16 * 1024;

void splitName(const XML_Char* name, std::string& space, std::string& local) {
  std::string_view full(name);
  auto sep = full.rfind(kNamespaceSeparator);
  if (sep == std::string_view::npos) {
    space.clear();
    local.assign(full);
    return;
  }
  space.assign(full.substr(0, sep));
  local.assign(full.substr(sep + 1));
}

}  // namespace

XMLTokenizer::XMLTokenizer(std::string_view input)
    : parser_(XML_ParserCreateNS("UTF-8", kNamespaceSeparator)), rest_(input) {
  if (parser_ == nullptr) {
    error_ = base::Error::New("xml: cannot create parser");
    finished_ = true;
    return;
  }
  XML_SetUserData(parser_.get(), this);
  XML_SetXmlDeclHandler(parser_.get(), onXMLDecl);
  XML_SetElementHandler(parser_.get(), onStartElement, onEndElement);
  XML_SetCharacterDataHandler(parser_.get(), onCharData);
  XML_SetEntityDeclHandler(parser_.get(), onEntityDecl);
  XML_SetSkippedEntityHandler(parser_.get(), onSkippedEntity);
  XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
}

base::Error XMLTokenizer::Next(XMLToken& token) {
  while (tokens_.empty()) {
    if (error_) return error_;
    if (finished_) return ErrEndOfInput;
    advance();
  }
  token = std::move(tokens_.front());
  tokens_.pop_front();
  return {};
}

base::Error XMLTokenizer::ReadText(std::string& text) {
  text.clear();
  int depth = 0;
  XMLToken token;
  for (;;) {
    if (auto err = Next(token)) return err;
    switch (token.kind) {
      case XMLToken::Kind::kStartElement:
        ++depth;
        break;
      case XMLToken::Kind::kEndElement:
        if (depth == 0) return {};
        --depth;
        break;
      case XMLToken::Kind::kCharData:
        if (depth == 0) text += token.text;
        break;
    }
  }
}

// Runs Expat until it has produced a token, finished the input or failed.
void XMLTokenizer::advance() {
  XML_Status status;
  if (suspended_) {
    suspended_ = false;
    status = XML_ResumeParser(parser_.get());
  } else {
    std::string_view chunk = rest_.substr(0, kChunkSize);
    rest_.remove_prefix(chunk.size());
    status = XML_Parse(parser_.get(), chunk.data(), static_cast<int>(chunk.size()), rest_.empty());
  }
  switch (status) {
    case XML_STATUS_SUSPENDED:
      suspended_ = true;
      return;
    case XML_STATUS_OK:
      // The last chunk went through: the document is complete.
      if (rest_.empty()) finished_ = true;
      return;
    case XML_STATUS_ERROR:
      break;
  }
  finished_ = true;
  if (error_) return;  // our own handler stopped the parser
  error_ = base::Errorf(
      "xml: {} on line {}, column {}", XML_ErrorString(XML_GetErrorCode(parser_.get())),
      XML_GetCurrentLineNumber(parser_.get()), XML_GetCurrentColumnNumber(parser_.get()));
}

void XMLTokenizer::fail(base::Error err) {
  if (!error_) error_ = std::move(err);
  XML_StopParser(parser_.get(), XML_FALSE);
}

// Suspends Expat after an element token so that the caller sees it before
// anything further is tokenized.
void XMLTokenizer::pause() {
  XML_ParsingStatus status;
  XML_GetParsingStatus(parser_.get(), &status);
  if (status.parsing == XML_PARSING) XML_StopParser(parser_.get(), XML_TRUE);
}

void XMLCALL XMLTokenizer::onXMLDecl(void* self, const XML_Char*, const XML_Char* encoding, int) {
  if (encoding != nullptr && !base::EqualFoldAscii(encoding, "utf-8")) {
    static_cast<XMLTokenizer*>(self)->fail(base::Errorf(
        "xml: encoding {} declared but only UTF-8 is supported", base::Quote(encoding)));
  }
}

void XMLCALL XMLTokenizer::onStartElement(void* self, const XML_Char* name, const XML_Char**) {
  auto* t = static_cast<XMLTokenizer*>(self);
  XMLToken& token = t->tokens_.emplace_back();
  token.kind = XMLToken::Kind::kStartElement;
  splitName(name, token.space, token.local);
  t->pause();
}

void XMLCALL XMLTokenizer::onEndElement(void* self, const XML_Char* name) {
  auto* t = static_cast<XMLTokenizer*>(self);
  XMLToken& token = t->tokens_.emplace_back();
  token.kind = XMLToken::Kind::kEndElement;
  std::string space;
  splitName(name, space, token.local);
  t->pause();
}

void XMLCALL XMLTokenizer::onCharData(void* self, const XML_Char* data, int len) {
  auto* t = static_cast<XMLTokenizer*>(self);
  if (t->tokens_.empty() || t->tokens_.back().kind != XMLToken::Kind::kCharData) {
    t->tokens_.emplace_back().kind = XMLToken::Kind::kCharData;
  }
  t->tokens_.back().text.append(data, static_cast<std::size_t>(len));
}

// Entity declarations are refused outright: a document cannot then expand
// into more text than it holds.
void XMLCALL XMLTokenizer::onEntityDecl(void* self, const XML_Char* name, int, const XML_Char*, int,
                                        const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) {
  static_cast<XMLTokenizer*>(self)->fail(
      base::Errorf("xml: entity declaration {} not allowed", base::Quote(name)));
}

void XMLCALL XMLTokenizer::onSkippedEntity(void* self, const XML_Char* name, int) {
  static_cast<XMLTokenizer*>(self)->fail(
      base::Errorf("xml: undefined entity {}", base::Quote(name)));
}

}  // namespace xrechnung
