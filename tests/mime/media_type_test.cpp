#include "mime/media_type.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mime {
namespace {

using Params = std::map<std::string, std::string>;

struct MediaTypeCase {
  const char* in;
  const char* type;
  Params params;
};

TEST(ParseMediaTypeTest, Cases) {
  const MediaTypeCase cases[] = {
      {"text/plain", "text/plain", {}},
      {" Application/PDF ", "application/pdf", {}},
      {"attachment", "attachment", {}},
      {"text/plain; charset=UTF-8", "text/plain", {{"charset", "UTF-8"}}},
      {"application/pdf; NAME=\"a \\\"b\\\".pdf\"", "application/pdf", {{"name", "a \"b\".pdf"}}},
      {"attachment; filename=a.xml;", "attachment", {{"filename", "a.xml"}}},
      {"inline;filename=\"x.pdf\" ; size=12", "inline", {{"filename", "x.pdf"}, {"size", "12"}}},
      // RFC 2231: extended value, continuations, extended continuations
      {"attachment; filename*=utf-8'de'M%C3%A4rz.xml", "attachment", {{"filename", "März.xml"}}},
      {"attachment; filename*=iso-8859-1''M%E4rz.xml", "attachment", {{"filename", "März.xml"}}},
      {"attachment; filename*0=\"Rech\"; filename*1=nung.pdf",
       "attachment",
       {{"filename", "Rechnung.pdf"}}},
      {"attachment; filename*0*=utf-8''%C3%84; filename*1*=%C3%96; filename*2=.xml",
       "attachment",
       {{"filename", "ÄÖ.xml"}}},
      // the extended form wins over the plain one
      {"attachment; filename=plain.xml; filename*=utf-8''ext.xml",
       "attachment",
       {{"filename", "ext.xml"}}},
      // an undecodable extended value is dropped, the rest kept
      {"attachment; filename*=x-unknown''a.xml; size=1", "attachment", {{"size", "1"}}},
      // encoded words are not decoded
      {"application/pdf; name=\"=?utf-8?q?a.pdf?=\"",
       "application/pdf",
       {{"name", "=?utf-8?q?a.pdf?="}}},
      // unparsable parameters: the type without parameters
      {"application/pdf; name=\"unterminated", "application/pdf", {}},
      {"application/pdf; name", "application/pdf", {}},
      {"application/pdf; a=1; a=2", "application/pdf", {}},
      {"application/pdf; name=a b", "application/pdf", {}},
      // unparsable types: nothing
      {"", "", {}},
      {"text/", "", {}},
      {"/plain", "", {}},
      {"text plain", "", {}},
      {"text/plain/x; name=a", "", {}},
  };
  for (const auto& c : cases) {
    MediaType parsed = ParseMediaType(c.in);
    EXPECT_EQ(parsed.type, c.type) << c.in;
    EXPECT_EQ(parsed.params, c.params) << c.in;
  }
}

}  // namespace
}  // namespace mime
