#pragma once

#include <expat.h>

#include <deque>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_handle.h"

namespace xrechnung {

// One token of an XML document. Comments, processing instructions and
// declarations are not reported: nothing here looks at them.
struct XMLToken {
  enum class Kind { kStartElement, kEndElement, kCharData };
  Kind kind = Kind::kCharData;
  std::string space;  // resolved namespace name (start elements only)
  std::string local;  // local name (start and end elements)
  std::string text;   // character data
};

// The end of the input, reported by Next once every token has been taken.
extern const base::Error ErrEndOfInput;

// A pull tokenizer over an in-memory document, built on Expat with namespace
// processing. It tokenizes only as far as the tokens taken require, so a
// caller that stops early never pays for the rest of the document.
//
// It is strict: only UTF-8 is accepted (a declaration naming any other
// encoding is an error), entity declarations and references to entities it
// does not know are errors, and nothing outside the given bytes is ever read.
class XMLTokenizer {
 public:
  explicit XMLTokenizer(std::string_view input);
  XMLTokenizer(const XMLTokenizer&) = delete;
  XMLTokenizer& operator=(const XMLTokenizer&) = delete;

  // The next token, or an error where the document ends or breaks.
  base::Error Next(XMLToken& token);

  // Reads the rest of the element whose start token was just taken, through
  // its end tag, and gives the character data directly inside it.
  base::Error ReadText(std::string& text);

 private:
  static void XMLCALL onXMLDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int standalone);
  static void XMLCALL onStartElement(void* self, const XML_Char* name, const XML_Char** attrs);
  static void XMLCALL onEndElement(void* self, const XML_Char* name);
  static void XMLCALL onCharData(void* self, const XML_Char* data, int len);
  static void XMLCALL onEntityDecl(void* self, const XML_Char* name, int isParameter,
                                   const XML_Char* value, int valueLength, const XML_Char* base,
                                   const XML_Char* systemID, const XML_Char* publicID,
                                   const XML_Char* notation);
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int isParameter);

  void fail(base::Error err);
  void pause();
  void advance();

  base::UniqueHandle<XML_ParserStruct, XML_ParserFree> parser_;
  std::string_view rest_;  // input not yet handed to Expat
  bool suspended_ = false;
  bool finished_ = false;
  base::Error error_;
  std::deque<XMLToken> tokens_;
};

}  // namespace xrechnung
