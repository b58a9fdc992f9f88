/*
 * Runs HTTPSource against a local fixture server and a temporary cache directory. A lookup
 * requests the module index first and then the entries the index lists for the given modules,
 * sending the stored Last-Modified value as a condition and answering a 304 from memory or from
 * disk. The tests replace single documents on the server, or files in the cache, and check the
 * findings, the recorded requests and the logged lines. Several go through LookupEach, CheckOnce
 * and LogReport to show how a partly failed lookup is reported. Sources made within one test share
 * the server, the logger and the cache directory, but not their memory.
 */
#include "scrutel/source_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixture_server.h"
#include "scrutel/check.h"
#include "temp_dir.h"
#include "test_logger.h"

namespace scrutel {
namespace {

using namespace std::chrono_literals;
using testing::CapturingLogger;
using ::testing::ElementsAre;
using testing::FixtureServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

const char* const kIndexPath = "/index/modules.json";
const char* const kIndexStamp = "Mon, 01 Jan 2024 10:00:00 GMT";
const char* const kEntryStamp = "Tue, 02 Jan 2024 10:00:00 GMT";

// The documents of tests/data/scrutel/db by request path.
const std::pair<const char*, const char*> kDocuments[] = {
    {"/index/modules.json", "scrutel/db/index/modules.json"},
    {"/ID/QUO-2024-0001.json", "scrutel/db/ID/QUO-2024-0001.json"},
    {"/ID/QUO-2024-0002.json", "scrutel/db/ID/QUO-2024-0002.json"},
    {"/ID/QUO-2024-0003.json", "scrutel/db/ID/QUO-2024-0003.json"},
    // The server's decoded path: the file name escapes "/" and ":".
    {"/ID/QUO%2F2024%3A0004.json", "scrutel/db/ID/QUO_2024_0004.json"},
};

// Of the index entries, this list reaches 0001 to 0004. The entry listed for curl stays out
// because curl has no version here, which lets Lookup succeed although the server does not have
// that entry.
const std::vector<Module> kModules = {
    {"zlib", "v1.2.13"}, {"openssl", "v3.0.19"}, {"expat", "v2.5.0"},
    {"fmt", "v9.1.0"},   {"curl", ""},  // not in the index / no version: never requested
};

// Keeps arrival order and repeats, so comparing the result with ElementsAre also proves that
// nothing was requested twice.
std::vector<std::string> paths(const std::vector<FixtureServer::Request>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

// Each test gets its own server, logger and temporary root, so requests, lines and cache files do
// not leak from one test into another.
class HTTPSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, file] : kDocuments) {
      // The index and the entries carry different stamps, so a test can tell whether a request was
      // sent with the validator of the right document.
      const bool isIndex = std::string(path) == kIndexPath;
      server_.Set(path, {.status = 200,
                         .body = testing::ReadTestData(file),
                         .lastModified = isIndex ? kIndexStamp : kEntryStamp,
                         .stall = false});
    }
  }

  // Every call returns a source with empty memory but the same cache directory. A second source
  // therefore knows just what the first one left on disk, which is how the tests separate the two
  // caches. An empty baseURL selects the fixture server.
  std::shared_ptr<HTTPSource> NewSource(const std::string& baseURL = "") {
    auto source = std::make_shared<HTTPSource>();
    source->baseURL = baseURL.empty() ? server_.URL() : baseURL;
    source->cacheDir = CacheDir();
    source->logger = logger_;
    return source;
  }
  // The fixture does not create this directory, so the source has to make it, including the
  // parent.
  std::string CacheDir() const { return root_.PathOf("cache/scrutel"); }

  // The three findings come from two entries: 0001 once for zlib and once for openssl, and 0004
  // for expat. The size is asserted first because the lines below index into the vector. That
  // assertion leaves this helper, not the calling test, which then carries on with the failure
  // recorded.
  static void ExpectFixtureFindings(const std::vector<Finding>& findings) {
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].id, "QUO-2024-0001");
    EXPECT_EQ(findings[0].module, "zlib");
    EXPECT_EQ(findings[0].version, "v1.2.13");
    EXPECT_EQ(findings[0].summary, "Heap overflow in \"inflate\" window handling");
    EXPECT_EQ(findings[0].details, "A crafted stream overflows the window buffer.");
    EXPECT_EQ(findings[0].aliases, std::vector<std::string>{"CVE-2024-0001"});
    EXPECT_THAT(findings[0].references,
                ElementsAre("https://example.org/advisories/0001", "https://example.org/fix/0001"));
    EXPECT_EQ(findings[0].severity, "CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H");
    EXPECT_EQ(findings[1].id, "QUO-2024-0001");
    EXPECT_EQ(findings[1].module, "openssl");
    EXPECT_EQ(findings[1].version, "v3.0.19");
    EXPECT_EQ(findings[2].id, "QUO/2024:0004");
    EXPECT_EQ(findings[2].module, "expat");
    EXPECT_EQ(findings[2].severity, "MODERATE");
  }

  testsupport::TempDir root_{"scrutel-cache"};
  FixtureServer server_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(HTTPSourceTest, LookupMatchesComponentsAndFetchesEachIdentifierOnce) {
  auto source = NewSource();
  auto findings = source->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ExpectFixtureFindings(*findings);
  // Withdrawn (0002) and unaffected (0003) entries are fetched but give no finding;
  // 0001, listed for zlib and openssl, is fetched once.
  EXPECT_THAT(paths(server_.Requests()),
              ElementsAre(kIndexPath, "/ID/QUO-2024-0001.json", "/ID/QUO-2024-0002.json",
                          "/ID/QUO-2024-0003.json", "/ID/QUO%2F2024%3A0004.json"));
  // With neither memory nor disk to draw on, the first requests carry no condition.
  for (const auto& request : server_.Requests()) EXPECT_EQ(request.ifModifiedSince, "");
  EXPECT_THAT(logger_->Lines(), IsEmpty());

  struct stat st {};
  ASSERT_EQ(stat(CacheDir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. Directory and files are open to
  // their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"index_modules.json", "id_QUO-2024-0001.json", "id_QUO-2024-0002.json",
                           "id_QUO-2024-0003.json", "id_QUO_2024_0004.json"}) {
    const std::string path = CacheDir() + "/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // A cache file wraps the document: last_modified holds the validator and body the document
  // itself as JSON, not as a string. The tests that plant cache files below rely on this shape.
  const auto index = nlohmann::json::parse(std::ifstream(CacheDir() + "/index_modules.json"));
  EXPECT_EQ(index["last_modified"], kIndexStamp);
  EXPECT_EQ(index["body"],
            nlohmann::json::parse(testing::ReadTestData("scrutel/db/index/modules.json")));
}

TEST_F(HTTPSourceTest, RepeatedLookupIsConditionalAndServedFromMemory) {
  auto source = NewSource();
  ASSERT_TRUE(source->Lookup(base::Background(), kModules).Ok());
  // Forgets the requests of the first lookup, so that the counts and positions below refer to the
  // second one.
  server_.ClearRequests();
  // With the cache directory gone only memory can answer the 304s.
  fs::remove_all(CacheDir());

  auto findings = source->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ExpectFixtureFindings(*findings);
  const auto requests = server_.Requests();
  // One request for the index and four for the entries. The index has to come first, since it
  // names the entries, so position 0 is the one with the index stamp.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].ifModifiedSince, kIndexStamp);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].ifModifiedSince, kEntryStamp);
  EXPECT_FALSE(fs::exists(CacheDir()));  // 304 answers write nothing
}

TEST_F(HTTPSourceTest, FreshSourceRevalidatesFromDiskCache) {
  ASSERT_TRUE(NewSource()->Lookup(base::Background(), kModules).Ok());
  server_.ClearRequests();

  // This source has empty memory, so both the validators and the bodies behind the 304 answers
  // must come from the files the first source wrote.
  auto findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ExpectFixtureFindings(*findings);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].ifModifiedSince, kIndexStamp);
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].ifModifiedSince, kEntryStamp);
  EXPECT_THAT(logger_->Lines(), IsEmpty());
}

TEST_F(HTTPSourceTest, NotModifiedIndexWithoutCacheFails) {
  // The server claims "not modified" to a source that has nothing stored. Without an index no
  // module can be matched, so this is an error and not an empty result, which would read as "no
  // vulnerabilities".
  server_.Set(kIndexPath, {.status = 304, .body = "", .lastModified = "", .stall = false});
  auto findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_FALSE(findings.Ok());
  EXPECT_EQ(findings.Err().Message(),
            "load module index: server returned not modified but no cached module index is "
            "available");
}

TEST_F(HTTPSourceTest, NotModifiedEntryWithoutCacheIsEmpty) {
  server_.Set("/ID/QUO-2024-0001.json",
              {.status = 304, .body = "", .lastModified = kEntryStamp, .stall = false});
  auto source = NewSource();
  auto findings = source->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  // The entry without a body counts as empty and matches no module, so both findings of 0001, for
  // zlib and for openssl, are gone and the one for expat remains. The lookup itself still
  // succeeds.
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].id, "QUO/2024:0004");
  // Writing the empty entry to disk would give later sources a stored copy with nothing in it.
  EXPECT_FALSE(fs::exists(CacheDir() + "/id_QUO-2024-0001.json"));
}

TEST_F(HTTPSourceTest, AnswerWithoutLastModifiedKeepsValidator) {
  const std::string body = testing::ReadTestData("scrutel/db/index/modules.json");
  // The index does not list fmt, so each lookup makes exactly one request and request number i
  // belongs to lookup number i.
  const std::vector<Module> modules = {{"fmt", "v9.1.0"}};
  auto source = NewSource();

  // No validator at all: every request stays unconditional.
  server_.Set(kIndexPath, {.status = 200, .body = body, .lastModified = "", .stall = false});
  ASSERT_TRUE(source->Lookup(base::Background(), modules).Ok());
  ASSERT_TRUE(source->Lookup(base::Background(), modules).Ok());
  // Once a validator is known, an answer without one keeps it.
  server_.Set(kIndexPath,
              {.status = 200, .body = body, .lastModified = kIndexStamp, .stall = false});
  ASSERT_TRUE(source->Lookup(base::Background(), modules).Ok());
  server_.Set(kIndexPath, {.status = 200, .body = body, .lastModified = "", .stall = false});
  ASSERT_TRUE(source->Lookup(base::Background(), modules).Ok());
  ASSERT_TRUE(source->Lookup(base::Background(), modules).Ok());

  // The condition sent reflects the answers before it. Request 2, the third, is still
  // unconditional and brings the stamp; request 3 sends it and gets an answer without one; request
  // 4 sends the stamp again, which shows that the missing header did not erase it.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].ifModifiedSince, "");
  EXPECT_EQ(requests[1].ifModifiedSince, "");
  EXPECT_EQ(requests[2].ifModifiedSince, "");
  EXPECT_EQ(requests[3].ifModifiedSince, kIndexStamp);
  EXPECT_EQ(requests[4].ifModifiedSince, kIndexStamp);
}

TEST_F(HTTPSourceTest, StatusErrorsFailTheWholeLookup) {
  struct Case {
    const char* path;
    int status;
    const char* want;
  };
  // Lookup gives up on the first document that fails and says which one. A 404 for an entry is as
  // fatal as a 5xx, because the index promised that the entry exists. LookupEach is the tolerant
  // variant.
  const Case cases[] = {
      {kIndexPath, 500, "load module index: http 500 Internal Server Error"},
      {kIndexPath, 404, "load module index: http 404 Not Found"},
      {"/ID/QUO%2F2024%3A0004.json", 404, "load vulnerability QUO/2024:0004: http 404 Not Found"},
      {"/ID/QUO-2024-0003.json", 503,
       "load vulnerability QUO-2024-0003: http 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Test data sits under the request path, except for the identifier with a slash and a colon:
    // its file name has underscores where the path has escapes.
    const std::string saved = testing::ReadTestData(
        std::string("scrutel/db") +
        (std::string(c.path) == "/ID/QUO%2F2024%3A0004.json" ? "/ID/QUO_2024_0004.json" : c.path));
    server_.Set(c.path, {.status = c.status, .body = "{}", .lastModified = "", .stall = false});
    auto findings = NewSource()->Lookup(base::Background(), kModules);
    ASSERT_FALSE(findings.Ok());
    EXPECT_EQ(findings.Err().Message(), c.want);
    // The document has to be put back, or the next case would stop at this one's error. The entry
    // cases, for example, can be reached only through a readable index.
    server_.Set(c.path, {.status = 200, .body = saved, .lastModified = "", .stall = false});
  }
}

// One entry that cannot be read costs that entry only: the check reports
// the findings of the others, logs the failed one with its identifier and
// then warns that findings are missing.
TEST_F(HTTPSourceTest, AFailedEntryDoesNotHideTheOthers) {
  struct Case {
    const char* path;
    FixtureServer::Doc doc;
    const char* id;
    const char* error;
  };
  // Both entries normally give no finding, 0002 being withdrawn and 0003 not affecting the module.
  // Their loss leaves the three fixture findings as they are, so ExpectFixtureFindings still
  // applies. One case fails at the HTTP status, the other at decoding.
  const Case cases[] = {
      {"/ID/QUO-2024-0003.json",
       {.status = 503, .body = "{}", .lastModified = "", .stall = false},
       "QUO-2024-0003",
       "http 503 Service Unavailable"},
      {"/ID/QUO-2024-0002.json",
       {.status = 200, .body = R"({"id": 2})", .lastModified = "", .stall = false},
       "QUO-2024-0002",
       "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FixtureServer::Doc saved{
        .status = 200,
        .body = testing::ReadTestData(std::string("scrutel/db") + c.path),
        .lastModified = kEntryStamp,
        .stall = false};
    server_.Set(c.path, c.doc);
    auto looked = NewSource()->LookupEach(base::Background(), kModules);
    ASSERT_TRUE(looked.Ok()) << looked.Err().Message();
    ExpectFixtureFindings(looked->findings);
    ASSERT_EQ(looked->failed.size(), 1u);
    EXPECT_EQ(looked->failed[0].id, c.id);

    // A separate logger keeps lines that the source itself may write to logger_ out of the count
    // below.
    auto logger = std::make_shared<CapturingLogger>();
    Report report;
    report.findings = looked->findings;
    report.failed = looked->failed;
    LogReport(logger, 9.0, report);
    const auto lines = logger->Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(std::string("scrutel: lookup of vulnerability ") +
                                                c.id + " failed: " + c.error));
    EXPECT_THAT(lines[1], ::testing::StartsWith("scrutel: checked modules="));
    EXPECT_THAT(lines[2], HasSubstr("id=QUO-2024-0001 module=zlib"));
    EXPECT_THAT(lines[4], HasSubstr("id=QUO/2024:0004 module=expat"));
    EXPECT_EQ(lines[5],
              "scrutel: check incomplete: 1 vulnerability entries could not be read, their "
              "findings are missing");
    server_.Set(c.path, saved);
  }
}

// Only a check that read every entry it needed is noted as complete, for
// --doctor. The fixture's index lists an entry for curl that is not served.
TEST_F(HTTPSourceTest, OnlyACompleteCheckIsRecorded) {
  Options opts;
  opts.source = NewSource();
  opts.logger = logger_;
  opts.criticalAction = kCriticalActionLog;
  // The modules of this check include curl with a version, unlike kModules, so its entry 0099 is
  // requested and fails. CheckOnce still returns a report, with the failure listed in it.
  auto report = CheckOnce(base::Background(), opts);
  ASSERT_TRUE(report.Ok()) << report.Err().Message();
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].id, "QUO-2024-0099");
  EXPECT_THAT(logger_->Lines().back(), ::testing::StartsWith("scrutel: check incomplete: 1 "));
  // An incomplete check must leave no record here, or --doctor would show it as a complete one.
  EXPECT_FALSE(LastCompleteCheck(CacheDir()));

  // Any decodable entry will do to make the check complete. The document of 0003 is served under
  // the name of 0099 and accepted, so the id inside the body is not held against the requested
  // one.
  server_.Set("/ID/QUO-2024-0099.json",
              {.status = 200,
               .body = testing::ReadTestData("scrutel/db/ID/QUO-2024-0003.json"),
               .lastModified = "",
               .stall = false});
  report = CheckOnce(base::Background(), opts);
  ASSERT_TRUE(report.Ok()) << report.Err().Message();
  EXPECT_THAT(report->failed, IsEmpty());
  const auto recorded = LastCompleteCheck(CacheDir());
  ASSERT_TRUE(recorded);
  // The record stores the time in Unix seconds and the base URL of the source, which tells what
  // database the check was made against.
  EXPECT_EQ(recorded->at, report->checkedAt.Unix());
  EXPECT_EQ(recorded->database, server_.URL());
}

TEST_F(HTTPSourceTest, UndecodableDocumentsFail) {
  server_.Set("/ID/QUO-2024-0002.json",
              {.status = 200, .body = R"({"id": 2})", .lastModified = "", .stall = false});
  auto findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_FALSE(findings.Ok());
  EXPECT_THAT(findings.Err().Message(), HasSubstr("load vulnerability QUO-2024-0002: json: "));
  // A body is stored only if it decodes; a file with this one would be refused when the next
  // source reads it.
  EXPECT_FALSE(fs::exists(CacheDir() + "/id_QUO-2024-0002.json"));

  // Entry 0002 is still broken at this point, but the index is read before any entry, so the error
  // names the index.
  server_.Set(kIndexPath, {.status = 200, .body = "[{", .lastModified = "", .stall = false});
  findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_FALSE(findings.Ok());
  EXPECT_THAT(findings.Err().Message(), HasSubstr("load module index: "));
}

TEST_F(HTTPSourceTest, TrailingSlashesInBaseURLAreRemoved) {
  // Left in place, the slashes would make the server see "////index/modules.json". The first and
  // last request together cover the index path and the entry path.
  auto findings = NewSource(server_.URL() + "///")->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  EXPECT_EQ(paths(server_.Requests()).front(), kIndexPath);
  EXPECT_EQ(paths(server_.Requests()).back(), "/ID/QUO%2F2024%3A0004.json");
}

TEST_F(HTTPSourceTest, NoComponentsNoRequests) {
  auto findings = NewSource()->Lookup(base::Background(), {});
  ASSERT_TRUE(findings.Ok());
  EXPECT_THAT(*findings, IsEmpty());
  findings = NewSource()->Lookup(base::Background(), {{"zlib", ""}, {"", "v1.0.0"}});
  ASSERT_TRUE(findings.Ok());
  EXPECT_THAT(*findings, IsEmpty());
  // This counts both lookups. The empty list asks for nothing at all; the list with a missing
  // version and a missing name still loads the index, but no entry.
  EXPECT_THAT(paths(server_.Requests()), ElementsAre(kIndexPath));
}

// Makes the parent directories first, because an ofstream does not create them and would fail
// without a word.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST_F(HTTPSourceTest, BrokenCacheFilesAreIgnoredAndOverwritten) {
  // Four ways a file can be unusable: not JSON, a proper wrapper around an undecodable entry, a
  // wrapper without a body, and a wrapper whose validator is not a string.
  writeFile(CacheDir() + "/index_modules.json", "{not json");
  writeFile(CacheDir() + "/id_QUO-2024-0001.json",
            R"({"last_modified": "x", "body": {"id": ["wrong"]}})");
  writeFile(CacheDir() + "/id_QUO-2024-0002.json", R"({"last_modified": "x"})");  // empty body
  writeFile(CacheDir() + "/id_QUO-2024-0003.json", R"({"last_modified": 5, "body": {}})");

  auto findings = NewSource()->Lookup(base::Background(), kModules);
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ExpectFixtureFindings(*findings);
  // The stored "x" must not be sent. If the server answered 304 to a validator whose body is
  // unusable, there would be no document to work with.
  for (const auto& request : server_.Requests()) EXPECT_EQ(request.ifModifiedSince, "");

  const auto lines = logger_->Lines();
  // Three lines for four files: the wrapper without a body is passed over silently.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              HasSubstr("scrutel: decoding cache " + CacheDir() + "/index_modules.json failed: "));
  EXPECT_THAT(lines[1],
              HasSubstr("scrutel: ignoring invalid vulnerability cache QUO-2024-0001: json: "));
  EXPECT_THAT(lines[2], HasSubstr("scrutel: decoding cache " + CacheDir() +
                                  "/id_QUO-2024-0003.json failed: "));

  // The good answers have replaced the broken files, so the warnings do not return with the next
  // lookup.
  const auto index = nlohmann::json::parse(std::ifstream(CacheDir() + "/index_modules.json"));
  EXPECT_EQ(index["last_modified"], kIndexStamp);
  const auto entry = nlohmann::json::parse(std::ifstream(CacheDir() + "/id_QUO-2024-0001.json"));
  EXPECT_EQ(entry["body"]["id"], "QUO-2024-0001");
}

TEST_F(HTTPSourceTest, InvalidIndexBodyInCacheIsIgnoredWithWarning) {
  // The wrapper is sound, but its body is an object where the index has to be an array. It
  // therefore passes the wrapper's decoding and fails at the index, which has its own warning.
  writeFile(CacheDir() + "/index_modules.json", R"({"last_modified": "x", "body": {"a": 1}})");
  ASSERT_TRUE(NewSource()->Lookup(base::Background(), {{"fmt", "v1"}}).Ok());
  EXPECT_EQ(server_.Requests().at(0).ifModifiedSince, "");
  ASSERT_EQ(logger_->Lines().size(), 1u);
  EXPECT_THAT(logger_->Lines()[0],
              HasSubstr("scrutel: ignoring invalid module index cache: json: "));
}

TEST_F(HTTPSourceTest, UnusableCacheDirectoryOnlyWarns) {
  writeFile(root_.PathOf("file"), "x");
  auto source = NewSource();
  // A path below a regular file can be neither read nor created. That is not the same as a missing
  // file, which the first lookup of a fresh cache passes over without a line.
  source->cacheDir = root_.PathOf("file/scrutel");
  auto findings = source->Lookup(base::Background(), kModules);
  // The cache is an aid and not a requirement: the findings come straight from the server when
  // nothing can be stored.
  ASSERT_TRUE(findings.Ok()) << findings.Err().Message();
  ExpectFixtureFindings(*findings);
  const auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("scrutel: reading cache " + root_.Path().string() +
                                  "/file/scrutel/index_modules.json failed: "));
  EXPECT_THAT(lines,
              ::testing::Contains(HasSubstr("scrutel: creating cache directory " +
                                            root_.Path().string() + "/file/scrutel failed: ")));
}

// Restores an environment variable on scope exit.
class EnvGuard {
 public:
  // Copies the value, because a later setenv or unsetenv may invalidate the pointer getenv
  // returned.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string. The
  // destructor needs that difference to choose between unsetenv and setenv.
  std::optional<std::string> saved_;
};

TEST_F(HTTPSourceTest, UserCacheDirectory) {
  // The guards must stand before the first setenv, since they save the values they find.
  EnvGuard xdg("XDG_CACHE_HOME");
  EnvGuard home("HOME");
  auto source = NewSource();
  // An empty cacheDir makes the source use the user's cache directory, with "scrutel" added below
  // it.
  source->cacheDir.clear();

  setenv("XDG_CACHE_HOME", root_.PathOf("xdg").c_str(), 1);
  ASSERT_TRUE(source->Lookup(base::Background(), {{"fmt", "v1"}}).Ok());
  EXPECT_TRUE(fs::exists(root_.PathOf("xdg/scrutel/index_modules.json")));

  unsetenv("XDG_CACHE_HOME");
  // With XDG_CACHE_HOME unset the directory comes from HOME, as $HOME/.cache.
  setenv("HOME", root_.PathOf("home").c_str(), 1);
  auto fromHome = NewSource();
  fromHome->cacheDir.clear();
  ASSERT_TRUE(fromHome->Lookup(base::Background(), {{"fmt", "v1"}}).Ok());
  EXPECT_TRUE(fs::exists(root_.PathOf("home/.cache/scrutel/index_modules.json")));

  // HOME is still set here, yet it does not serve as a fallback: a relative XDG_CACHE_HOME is
  // refused, and the lookup runs without a disk cache.
  setenv("XDG_CACHE_HOME", "relative", 1);
  auto lost = NewSource();
  lost->cacheDir.clear();
  ASSERT_TRUE(lost->Lookup(base::Background(), {{"fmt", "v1"}}).Ok());
  // The two lookups before logged nothing. Both lines come from the last one, so the directory is
  // resolved more than once even though a single document is fetched.
  EXPECT_THAT(logger_->Lines(),
              ElementsAre("scrutel: resolving user cache directory failed: path in "
                          "$XDG_CACHE_HOME is relative",
                          "scrutel: resolving user cache directory failed: path in "
                          "$XDG_CACHE_HOME is relative"));
}

TEST_F(HTTPSourceTest, DeadlineEndsTransferInFlight) {
  FixtureServer::Doc stalled{.status = 200,
                             .body = testing::ReadTestData("scrutel/db/ID/QUO-2024-0003.json"),
                             .lastModified = "",
                             .stall = true};
  server_.Set("/ID/QUO-2024-0003.json", stalled);
  // The 300 ms cover the whole lookup, including the index and the entries before 0003, which the
  // local server answers at once.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  const auto started = base::Clock::now();
  auto findings = NewSource()->Lookup(ctx, kModules);
  // Called after the lookup has returned, so it cannot be what ended the transfer; the error has
  // to be the deadline and not a cancellation.
  cancel();
  ASSERT_FALSE(findings.Ok());
  // Is looks through the added context, "load vulnerability" and "Get", to the error underneath.
  // Callers can thus recognise a timeout without comparing texts.
  EXPECT_TRUE(base::Is(findings.Err(), base::ErrDeadlineExceeded));
  EXPECT_EQ(findings.Err().Message(), "load vulnerability QUO-2024-0003: Get \"" + server_.URL() +
                                          "/ID/QUO-2024-0003.json\": context deadline exceeded");
  // Well before the server would give up on its own.
  EXPECT_LT(base::Clock::now() - started, 8s);
}

TEST_F(HTTPSourceTest, ConnectionRefusedIsTransportError) {
  // A bound socket that does not listen refuses connections.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname below reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto findings = NewSource(base)->Lookup(base::Background(), kModules);
  // The socket has to stay open until the lookup is done. Closing it earlier would free the port
  // for another process that might accept the connection.
  close(fd);
  ASSERT_FALSE(findings.Ok());
  // Just the start is compared, because the wording of the refusal comes from lower layers.
  EXPECT_THAT(findings.Err().Message(), ::testing::StartsWith("load module index: Get \"" + base +
                                                              "/index/modules.json\": "));
}

TEST_F(HTTPSourceTest, CheckOnceBoundsLookupBySourceTimeout) {
  server_.Set(kIndexPath, {.status = 200, .body = "[1, 2, 3]", .lastModified = "", .stall = true});
  Options opts;
  opts.source = NewSource();
  opts.logger = logger_;
  // The context passed in has no deadline, so the one that strikes must have been set by CheckOnce
  // from this value.
  opts.sourceTimeout = 300ms;
  auto report = CheckOnce(base::Background(), opts);
  ASSERT_FALSE(report.Ok());
  EXPECT_TRUE(base::Is(report.Err(), base::ErrDeadlineExceeded));
  EXPECT_EQ(report.Err().Message(), "scrutel: lookup vulnerabilities: load module index: Get \"" +
                                        server_.URL() +
                                        "/index/modules.json\": context deadline exceeded");
  // CheckOnce hands the failure back to its caller and does not log it as well, so it is not
  // reported twice.
  EXPECT_THAT(logger_->Lines(), IsEmpty());
}

TEST_F(HTTPSourceTest, ClientTimeoutBoundsRequest) {
  FixtureServer::Doc stalled{.status = 200, .body = "[1, 2, 3]", .lastModified = "", .stall = true};
  server_.Set(kIndexPath, stalled);
  auto source = NewSource();
  // Here the limit belongs to the client and not to a context, which bounds a request even when
  // the caller sets no deadline.
  source->client.timeout = 200ms;
  auto findings = source->Lookup(base::Background(), kModules);
  ASSERT_FALSE(findings.Ok());
  EXPECT_THAT(findings.Err().Message(), HasSubstr("load module index: Get \"" + server_.URL()));
}

}  // namespace
}  // namespace scrutel
