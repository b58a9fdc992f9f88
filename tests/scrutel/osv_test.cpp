/*
 * Pins how vulnerability texts become entries and module index records, and what is then read out
 * of them. A text first goes through ParseJSON, which takes or refuses it whole; DecodeEntry or
 * DecodeModuleIndex then treats a missing key as empty but a value of the wrong type as an error.
 * ExtractSeverity and ExtractReferences work on the decoded entry. The tests share no state, and
 * those that need a valid entry build it with the decoded helper.
 */
#include "scrutel/osv.h"

#include <gtest/gtest.h>

#include "scrutel/source_http.h"

namespace scrutel {
namespace {

// An error converts to true, hence EXPECT_FALSE for success. ASSERT macros need a void function,
// so a failure here is recorded and the caller goes on with whatever the entry holds.
OSVEntry decoded(std::string_view text) {
  nlohmann::json doc;
  EXPECT_FALSE(ParseJSON(text, doc)) << text;
  OSVEntry entry;
  EXPECT_FALSE(DecodeEntry(doc, entry)) << text;
  return entry;
}

TEST(OSVDecode, EntryFieldsAndAbsentKeys) {
  const OSVEntry entry = decoded(R"({
    "id": "QUO-1", "summary": " s ", "details": "d", "aliases": ["CVE-1", "GHSA-1"],
    "unknown": {"ignored": [1, 2]},
    "references": [{"type": "WEB", "url": "https://a"}, {"type": "X"}],
    "severity": [{"type": "CVSS_V3", "score": "CVSS:3.1/AV:N"}],
    "affected": [{
      "package": {"ecosystem": "C", "name": "zlib"},
      "ranges": [{"type": "SEMVER", "events": [{"introduced": "0"}, {"fixed": "1.2.12"}]}],
      "database_specific": {"severity": "HIGH", "cvss": "CVSS:3.1/AV:L"}
    }]
  })");
  EXPECT_EQ(entry.id, "QUO-1");
  EXPECT_EQ(entry.summary, " s ");
  EXPECT_EQ(entry.aliases, (std::vector<std::string>{"CVE-1", "GHSA-1"}));
  ASSERT_EQ(entry.references.size(), 2u);
  EXPECT_EQ(entry.references[1].url, "");
  ASSERT_EQ(entry.affected.size(), 1u);
  EXPECT_EQ(entry.affected[0].package.name, "zlib");
  EXPECT_EQ(entry.affected[0].databaseSpecific.cvss, "CVSS:3.1/AV:L");
  const auto& events = entry.affected[0].ranges.at(0).events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].introduced, "0");
  // An event holding only "fixed" leaves the other two empty.
  EXPECT_EQ(events[1].fixed, "1.2.12");
  EXPECT_EQ(events[1].introduced, "");
  EXPECT_EQ(events[1].lastAffected, "");

  const OSVEntry bare = decoded(R"({"id": "QUO-2"})");
  EXPECT_TRUE(bare.affected.empty());
  EXPECT_EQ(ExtractSeverity(bare), "");
}

TEST(OSVDecode, WrongTypesAreErrors) {
  // These are all valid JSON, so the refusal comes from decoding. Numbers and booleans are not
  // turned into strings: a "fixed" of 1.2 is an error, not "1.2".
  const char* entries[] = {
      R"({"id": 7})",
      R"({"aliases": "CVE-1"})",
      R"({"aliases": [1]})",
      R"({"withdrawn": true})",
      R"({"affected": [{"ranges": [{"events": [{"fixed": 1.2}]}]}]})",
      R"({"affected": [{"package": "zlib"}]})",
      R"({"severity": {"score": "x"}})",
      R"([])",
  };
  for (const char* text : entries) {
    nlohmann::json doc = nlohmann::json::parse(text);
    OSVEntry entry;
    EXPECT_TRUE(DecodeEntry(doc, entry)) << text;
  }
  const char* indexes[] = {R"({})", R"([{"path": 1}])", R"([{"vulns": [{"id": 2}]}])",
                           R"([{"vulns": {}}])"};
  for (const char* text : indexes) {
    std::vector<IndexModuleEntry> index;
    EXPECT_TRUE(DecodeModuleIndex(nlohmann::json::parse(text), index)) << text;
  }
}

// Downloaded text is taken whole or not at all: nothing may follow the value.
TEST(OSVParse, TextsTakenWholeOrRefused) {
  using namespace std::string_literals;
  const struct {
    // Must be std::string: the cases with the s suffix hold a NUL, at which a C string would end.
    // The text with A, NUL and B would then look like a complete entry A and the case would test
    // nothing.
    std::string text;
    bool accepted;
  } cases[] = {
      {R"({"id": "A"})", true},
      {"\xEF\xBB\xBF{\"id\": \"A\"}", true},
      {R"({"id": "A"} )", true},
      {R"({"id": "A"} {"id": "B"})", false},
      {R"({"id": "A"}])", false},
      {"{\"id\": \"A\"}\0{\"id\": \"B\"}"s, false},
      {"{\"id\": \"A\"}\0"s, false},
      {"{\"id\": \"A\0\"}"s, false},
      {R"({"id": "A")", false},
      {R"({"cvss": 1.5e999})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    nlohmann::json doc;
    EXPECT_EQ(ParseJSON(c.text, doc).Ok(), c.accepted) << c.text;
  }
}

TEST(OSVDecode, IndexKeepsDuplicatePaths) {
  std::vector<IndexModuleEntry> index;
  ASSERT_FALSE(DecodeModuleIndex(nlohmann::json::parse(R"([
    {"path": "zlib", "vulns": [{"id": "A"}]},
    {"path": "zlib", "vulns": [{"id": "B"}, {"id": "C"}]},
    {"path": "fmt"}
  ])"),
                                 index));
  // Elements with equal paths are not merged, so a reader of the index has to go on after the
  // first zlib or it loses B and C.
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[1].vulns.at(1).id, "C");
  EXPECT_TRUE(index[2].vulns.empty());
}

TEST(OSVExtract, SeverityChoice) {
  struct Case {
    const char* name;
    const char* entry;
    const char* want;
  };
  // The order of choice is the entry's own scores, then the database-specific cvss, then the
  // database-specific word. Blank values are passed over, and only the entry's own score keeps its
  // surrounding spaces.
  const Case cases[] = {
      {"first non-blank score, untrimmed",
       R"({"severity": [{"score": "  "}, {"type": "CVSS_V4", "score": " CVSS:4.0/AV:N "}],
           "affected": [{"database_specific": {"cvss": "CVSS:3.1/AV:L"}}]})",
       " CVSS:4.0/AV:N "},
      {"database-specific cvss before word, trimmed",
       R"({"affected": [{"database_specific": {"severity": "LOW", "cvss": " CVSS:3.1/AV:L "}}]})",
       "CVSS:3.1/AV:L"},
      {"database-specific word",
       R"({"affected": [{"database_specific": {"severity": " "}},
                        {"database_specific": {"severity": " moderate "}}]})",
       "moderate"},
      {"none", R"({"severity": [{"score": ""}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSeverity(decoded(c.entry)), c.want) << c.name;
}

TEST(OSVExtract, ReferencesAndCacheNames) {
  const OSVEntry entry =
      decoded(R"({"references": [{"url": "https://a"}, {"url": ""}, {"url": "https://b"}]})");
  EXPECT_EQ(ExtractReferences(entry), (std::vector<std::string>{"https://a", "https://b"}));
  // Slashes, backslashes and colons become underscores, so an identifier yields one plain file
  // name and cannot name a subdirectory.
  EXPECT_EQ(EntryCacheName("A/B:C"), "id_A_B_C.json");
  EXPECT_EQ(EntryCacheName(R"(X\Y)"), "id_X_Y.json");
  EXPECT_EQ(EntryCacheName("QUO-2024-1"), "id_QUO-2024-1.json");
}

}  // namespace
}  // namespace scrutel
