/*
 * Checks how resume points, one optional State per mailbox name, are written to a JSON file and
 * read back. Most tests put bytes at path_ in a fresh temporary directory, call Load, and compare
 * the resulting map or error message; others call Save and compare the file's exact bytes. Load
 * has three outcomes that the tables keep apart: a usable record, a record with single mailboxes
 * discarded, and an error for the whole file. The last tests cover how Save replaces the file: its
 * mode, its temporary file and its failures.
 */
#include "state/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace state {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Builds the expected time from a wall-clock reading and its offset from UTC. The offset is
// subtracted to get the instant: 22:59:58 with 7200 is 20:59:58 UTC. The offset itself is kept
// too, because the file shows the local reading; zero takes the UTC form, which is written as "Z".
base::Time at(int year, unsigned month, unsigned day, int hour, int minute, int second,
              int64_t nanos, int offsetSeconds) {
  const int64_t unix = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                       second - offsetSeconds;
  const base::SysClock::time_point instant(
      std::chrono::duration_cast<base::SysClock::duration>(base::Nanos(unix * 1000000000 + nanos)));
  return offsetSeconds == 0 ? base::Time::InUTC(instant)
                            : base::Time::WithOffset(instant, offsetSeconds);
}

class StateFileTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test calls Load. Binary mode keeps the bytes as given.
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  // Returns an empty string for a missing file as well as for an empty one, so a comparison with
  // expected text fails in both cases.
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Directory order is unspecified. The callers expect exactly one name, so they don't depend on
  // it.
  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testsupport::TempDir dir_{"state_test"};
  // Initialised from dir_, so it has to be declared after it.
  std::string path_ = dir_.PathOf("state.json");
};

TEST_F(StateFileTest, SaveWritesTheExactFileForm) {
  // The entries are added out of order, but the file lists them sorted by the bytes of their
  // names. A zero mod-sequence, an unset exit time and an empty retry list are left out, while
  // uid_validity and last_uid are written even when zero, as the State{} entry shows.
  States states;
  states.mailboxes["INBOX"] =
      State{1700000000, 42, 9001, at(2026, 5, 15, 22, 59, 58, 500000000, 7200)};
  states.mailboxes["Archiv & <Alt>"] = State{5, 7, 0, std::nullopt, {3, 6}};
  // The largest 32-bit and 64-bit unsigned values must come out digit for digit, which a detour
  // through a double would not manage for the mod-sequence.
  states.mailboxes["Entw&APw-rfe"] =
      State{4294967295u, 4294967295u, 18446744073709551615u, at(2026, 1, 2, 3, 4, 5, 0, 0)};
  // The offset of -5400 seconds is written as -01:30. The instant is already 00:30 UTC on 1
  // January, yet the file keeps the local date, 31 December.
  states.mailboxes["Gel\xC3\xB6scht"] =
      State{1, 2, 0, at(2025, 12, 31, 23, 0, 0, 123456789, -5400)};
  // A name without a state is written as null, so it stays distinct from a name that is absent.
  states.mailboxes["old"] = std::nullopt;
  states.mailboxes["odd \"\\\t\x01\x7f\xE2\x80\xA8\xff"] = State{};

  ASSERT_FALSE(states.Save(path_));

  // The raw string is interrupted where a byte has to be given as an escape, since raw strings
  // don't interpret them. The file ends at the closing brace, without a newline.
  EXPECT_EQ(Read(), R"({
  "mailboxes": {
    "Archiv \u0026 \u003cAlt\u003e": {
      "uid_validity": 5,
      "last_uid": 7,
      "retry_uids": [3, 6]
    },
    "Entw\u0026APw-rfe": {
      "uid_validity": 4294967295,
      "last_uid": 4294967295,
      "highest_mod_seq": 18446744073709551615,
      "last_exit": "2026-01-02T03:04:05Z"
    },
    "Gel)"
                    "\xC3\xB6"
                    R"(scht": {
      "uid_validity": 1,
      "last_uid": 2,
      "last_exit": "2025-12-31T23:00:00.123456789-01:30"
    },
    "INBOX": {
      "uid_validity": 1700000000,
      "last_uid": 42,
      "highest_mod_seq": 9001,
      "last_exit": "2026-05-15T22:59:58.5+02:00"
    },
    "odd \"\\\t\u0001)"
                    "\x7f"
                    R"(\u2028\ufffd": {
      "uid_validity": 0,
      "last_uid": 0
    },
    "old": null
  }
})");
}

TEST_F(StateFileTest, SaveOfAnEmptyRecord) {
  // The empty object has to be written out: a file without "mailboxes" would load as one fresh
  // INBOX instead of no mailboxes.
  ASSERT_FALSE(States{}.Save(path_));
  EXPECT_EQ(Read(), "{\n  \"mailboxes\": {}\n}");
}

// A missing file is a normal start with no mailboxes. It differs from an existing empty file,
// which is an error, and from "{}", which yields a fresh INBOX.
TEST_F(StateFileTest, MissingFileLoadsAsEmptyRecord) {
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  EXPECT_TRUE(loaded->mailboxes.empty());
}

struct LoadCase {
  // Becomes part of the test's name, so GoogleTest needs it to be unique within its table and made
  // of letters, digits and underscores.
  std::string name;
  std::string file;
  // An entry holding nullopt means the name is in the file with null; it is not the same as a
  // missing entry.
  std::map<std::string, std::optional<State>> want;
};

class LoadTest : public StateFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, Decodes) {
  Write(GetParam().file);
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  EXPECT_EQ(loaded->mailboxes, GetParam().want);
}

// A "mailboxes" object selects the current layout. If it is absent or null, the top-level members
// are read as the single state of INBOX, so "{}" and even a null document give INBOX with State{}.
// Member names match in any letter case, but mailbox names are exact: "inbox" and "INBOX" are two
// entries. A repeated name replaces the earlier value, so the second INBOX yields uid_validity 4
// and last_uid 3. A null member leaves its field at the default, while a null mailbox stays as an
// empty entry.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LoadTest,
    ::testing::Values(
        LoadCase{"Current",
                 R"({"mailboxes": {"INBOX": {"uid_validity": 3, "last_uid": 42,
                     "highest_mod_seq": 77, "last_exit": "2026-05-15T22:59:58.5+02:00"},
                     "Sent": {"uid_validity": 1, "last_uid": 2}}})",
                 {{"INBOX", State{3, 42, 77, at(2026, 5, 15, 22, 59, 58, 500000000, 7200)}},
                  {"Sent", State{1, 2, 0, std::nullopt}}}},
        LoadCase{"EmptyMailboxesStaysEmpty", R"({"mailboxes": {}})", {}},
        LoadCase{"Legacy",
                 R"({"uid_validity": 3, "last_uid": 42, "highest_mod_seq": 5})",
                 {{"INBOX", State{3, 42, 5, std::nullopt}}}},
        LoadCase{"EmptyObjectIsFreshInbox", "{}", {{"INBOX", State{}}}},
        LoadCase{"NullMailboxesIsFreshInbox", R"({"mailboxes": null})", {{"INBOX", State{}}}},
        LoadCase{"NullDocumentIsFreshInbox", " null ", {{"INBOX", State{}}}},
        LoadCase{"MemberNamesIgnoreCase",
                 R"({"MailBoxes": {"Work": {"UID_VALIDITY": 7, "Last_Uid": 8,
                     "highest_MOD_seq": 9, "LAST_EXIT": "2026-01-02T03:04:05Z"}}})",
                 {{"Work", State{7, 8, 9, at(2026, 1, 2, 3, 4, 5, 0, 0)}}}},
        LoadCase{
            "MailboxNamesKeepCase",
            R"({"mailboxes": {"inbox": {"last_uid": 1}, "INBOX": {"last_uid": 2}}})",
            {{"inbox", State{0, 1, 0, std::nullopt}}, {"INBOX", State{0, 2, 0, std::nullopt}}}},
        LoadCase{"UnknownMembersIgnored",
                 R"({"version": [1, {"x": null}], "mailboxes": {"INBOX": {"last_uid": 1,
                     "colour": "red"}}})",
                 {{"INBOX", State{0, 1, 0, std::nullopt}}}},
        LoadCase{"NullsLeaveFieldsUnset",
                 R"({"mailboxes": {"INBOX": {"last_uid": null, "last_exit": null}, "Old": null}})",
                 {{"INBOX", State{}}, {"Old", std::nullopt}}},
        LoadCase{"InvalidUTF8ReadAsReplacement",
                 "{\"mailboxes\": {\"Ablage\xff\": {\"last_uid\": 1}}}",
                 {{"Ablage\xEF\xBF\xBD", State{0, 1, 0, std::nullopt}}}},
        LoadCase{"EscapedNames",
                 R"({"mailboxes": {"A \u0026 B\u003c": {"last_uid": 3}}})",
                 {{"A & B<", State{0, 3, 0, std::nullopt}}}},
        // Mod-sequences are 64-bit: exact beyond a double's 2^53.
        LoadCase{"ModSeqBeyondDoublePrecision",
                 R"({"mailboxes": {"a": {"highest_mod_seq": 9007199254740993},
                     "b": {"highest_mod_seq": 18446744073709551615}}})",
                 {{"a", State{0, 0, 9007199254740993u, std::nullopt}},
                  {"b", State{0, 0, 18446744073709551615u, std::nullopt}}}},
        LoadCase{"ByteOrderMarkSkipped",
                 "\xEF\xBB\xBF{\"mailboxes\": {\"INBOX\": {\"last_uid\": 1}}}",
                 {{"INBOX", State{0, 1, 0, std::nullopt}}}},
        LoadCase{"RepeatedNamesLastWins",
                 R"({"mailboxes": {"INBOX": {"last_uid": 1, "last_uid": 2}, "INBOX": {"last_uid": 3,
                     "uid_validity": 4}}})",
                 {{"INBOX", State{4, 3, 0, std::nullopt}}}}),
    [](const auto& testCase) { return testCase.param.name; });

struct LoadErrorCase {
  std::string name;
  std::string file;
  std::string wantError;
};

class LoadErrorTest : public StateFileTest, public ::testing::WithParamInterface<LoadErrorCase> {};

// These faults concern the document as a whole, so no record is returned. The message is compared
// exactly, including its "unmarshal state: " prefix.
TEST_P(LoadErrorTest, Fails) {
  Write(GetParam().file);
  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Err().Message(), GetParam().wantError);
}

// A wrong type for "mailboxes" does not fall back to the old layout, even with last_uid beside it.
// An overflowing number fails the file even under an unknown member. In SecondDocument the first
// object takes 17 characters and a space follows, hence column 19. The NUL case passes the length
// 22 explicitly, because a plain C string would end at the NUL: 17 bytes, the NUL, then four more.
INSTANTIATE_TEST_SUITE_P(
    Errors, LoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"EmptyFile", "", "unmarshal state: unexpected end of JSON input"},
        LoadErrorCase{"Truncated", R"({"mailboxes": {"INBOX": {)",
                      "unmarshal state: unexpected end of JSON input"},
        LoadErrorCase{"Array", "[1]",
                      "unmarshal state: json: cannot unmarshal array into value of type State"},
        LoadErrorCase{"NumberBeyondDouble", R"({"mailboxes": {}, "x": 1.5e994})",
                      "unmarshal state: number overflow parsing '1.5e994'"},
        LoadErrorCase{"MailboxesNotAMap", R"({"mailboxes": 5, "last_uid": 3})",
                      "unmarshal state: json: cannot unmarshal number 5 into field mailboxes of "
                      "type map"},
        LoadErrorCase{"SecondDocument", R"({"mailboxes": {}} {})",
                      "unmarshal state: parse error at line 1, column 19: syntax error while "
                      "parsing value - unexpected '{'; expected end of input"},
        // The JSON library would stop at the NUL as at the end of the text.
        LoadErrorCase{"NulAfterTheDocument", std::string("{\"mailboxes\": {}}\0{\"x\"", 22),
                      "unmarshal state: invalid character '\\x00' after top-level value"}),
    [](const auto& testCase) { return testCase.param.name; });

// A resume point that cannot be read is left out, so its mailbox is scanned
// in full, and reported with its mailbox and member; the others are kept.
struct DiscardCase {
  std::string name;
  std::string file;
  std::map<std::string, std::optional<State>> want;
  // The field is the JSON member name. It is empty when the entry itself has the wrong type, as no
  // single member is to blame.
  std::string mailbox, field, error;  // the one discarded resume point
};

class DiscardTest : public StateFileTest, public ::testing::WithParamInterface<DiscardCase> {};

// The load succeeds even though a mailbox was dropped. The second argument of Load is an optional
// list that receives the reasons; the other tests leave it out.
TEST_P(DiscardTest, LeavesOutTheMailboxAndSaysWhy) {
  Write(GetParam().file);
  std::vector<DiscardedState> discarded;
  auto loaded = Load(path_, &discarded);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  EXPECT_EQ(loaded->mailboxes, GetParam().want);
  // Has to stop the test on a mismatch, because the lines below index the first element.
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].mailbox, GetParam().mailbox);
  EXPECT_EQ(discarded[0].field, GetParam().field);
  EXPECT_EQ(discarded[0].error.Message(), GetParam().error);
}

// One bad member drops its whole mailbox: in the first case the valid last_uid 9 goes too, while
// Sent stays. Numbers must be written as plain non-negative integers in range, so -0, 1.0 and 1e2
// are refused although their values would fit. Messages show the number as parsed, not as typed:
// 1e2 appears as 100.0, and 18446744073709551616, one above the 64-bit maximum, as
// 1.8446744073709552e+19. In the old layout the discarded INBOX is not replaced by a fresh one;
// the map stays empty.
INSTANTIATE_TEST_SUITE_P(
    WrongMembers, DiscardTest,
    ::testing::Values(
        DiscardCase{"UIDValidityString",
                    R"({"mailboxes": {"INBOX": {"uid_validity": "7", "last_uid": 9},
                        "Sent": {"last_uid": 2}}})",
                    {{"Sent", State{0, 2, 0, std::nullopt}}},
                    "INBOX",
                    "uid_validity",
                    "json: cannot unmarshal string into field uid_validity of type uint32"},
        DiscardCase{"NegativeLastUID",
                    R"({"mailboxes": {"Archiv": {"last_uid": -5}}})",
                    {},
                    "Archiv",
                    "last_uid",
                    "json: cannot unmarshal number -5 into field last_uid of type uint32"},
        DiscardCase{"MinusZero",
                    R"({"mailboxes": {"INBOX": {"last_uid": -0}}})",
                    {},
                    "INBOX",
                    "last_uid",
                    "json: cannot unmarshal number 0 into field last_uid of type uint32"},
        DiscardCase{"Fraction",
                    R"({"mailboxes": {"INBOX": {"last_uid": 1.0}}})",
                    {},
                    "INBOX",
                    "last_uid",
                    "json: cannot unmarshal number 1.0 into field last_uid of type uint32"},
        DiscardCase{"OutOfRange",
                    R"({"mailboxes": {"INBOX": {"uid_validity": 4294967296}}})",
                    {},
                    "INBOX",
                    "uid_validity",
                    "json: cannot unmarshal number 4294967296 into field uid_validity of type "
                    "uint32"},
        DiscardCase{"ModSeqBeyond64Bits",
                    R"({"mailboxes": {"INBOX": {"highest_mod_seq": 18446744073709551616}}})",
                    {},
                    "INBOX",
                    "highest_mod_seq",
                    "json: cannot unmarshal number 1.8446744073709552e+19 into field "
                    "highest_mod_seq of type uint64"},
        DiscardCase{"Exponent",
                    R"({"mailboxes": {"INBOX": {"last_uid": 1e2}}})",
                    {},
                    "INBOX",
                    "last_uid",
                    "json: cannot unmarshal number 100.0 into field last_uid of type uint32"},
        DiscardCase{"RetryUIDsNotAList",
                    R"({"mailboxes": {"INBOX": {"uid_validity": 7, "retry_uids": 5}}})",
                    {},
                    "INBOX",
                    "retry_uids",
                    "json: cannot unmarshal number 5 into field retry_uids of type []uint32"},
        DiscardCase{"ModSeqString",
                    R"({"mailboxes": {"INBOX": {"highest_mod_seq": "5"}}})",
                    {},
                    "INBOX",
                    "highest_mod_seq",
                    "json: cannot unmarshal string into field highest_mod_seq of type uint64"},
        DiscardCase{"LastExitNotADate",
                    R"({"mailboxes": {"INBOX": {"last_exit": "yesterday"}}})",
                    {},
                    "INBOX",
                    "last_exit",
                    "parsing time \"yesterday\" as RFC 3339: bad layout"},
        DiscardCase{"LastExitNumber",
                    R"({"mailboxes": {"INBOX": {"last_exit": 5}}})",
                    {},
                    "INBOX",
                    "last_exit",
                    "json: cannot unmarshal number 5 into field last_exit of type time"},
        DiscardCase{"EntryNotAnObject",
                    R"({"mailboxes": {"INBOX": [1]}})",
                    {},
                    "INBOX",
                    "",
                    "json: cannot unmarshal array into value of type State"},
        DiscardCase{"LegacyNegative",
                    R"({"last_uid": -1})",
                    {},
                    "INBOX",
                    "last_uid",
                    "json: cannot unmarshal number -1 into field last_uid of type uint32"},
        DiscardCase{"LegacyString",
                    R"({"uid_validity": "1"})",
                    {},
                    "INBOX",
                    "uid_validity",
                    "json: cannot unmarshal string into field uid_validity of type uint32"},
        DiscardCase{"LegacyBadTime",
                    R"({"last_exit": "2026-05-15 22:59:58Z"})",
                    {},
                    "INBOX",
                    "last_exit",
                    "parsing time \"2026-05-15 22:59:58Z\" as RFC 3339: bad layout"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(StateFileTest, SyntaxErrorIsReported) {
  Write(R"({"mailboxes": x})");
  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.Ok());
  // The position and wording in the middle come from the JSON library, so just the stable parts
  // are matched.
  EXPECT_THAT(loaded.Err().Message(), MatchesRegex("unmarshal state: .*syntax error.*"));
}

TEST_F(StateFileTest, UnreadableFileIsAReadError) {
  // A directory at the path exists but can't be read as a file. That must be an error, not the
  // empty record that a missing file gives.
  fs::create_directory(path_);
  auto loaded = Load(path_);
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Err().Message(), "read state file: read " + path_ + ": is a directory");
}

// The last exit time as read back and written again.
TEST_F(StateFileTest, LastExitTexts) {
  // Trailing zeros of the fraction are dropped, a fraction of zeros disappears altogether, and at
  // most nine digits are kept. The offset is preserved rather than converted to UTC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-05-15T22:59:58.5+02:00", "2026-05-15T22:59:58.5+02:00"},
      {"2026-05-15T22:59:58.500000000+02:00", "2026-05-15T22:59:58.5+02:00"},
      {"2026-05-15T22:59:58.000Z", "2026-05-15T22:59:58Z"},
      {"2026-05-15T22:59:58.1234567891234-01:30", "2026-05-15T22:59:58.123456789-01:30"},
      {"2024-02-29T00:00:00+23:59", "2024-02-29T00:00:00+23:59"},
  };
  for (const auto& [in, want] : cases) {
    // There is no "mailboxes" member, so this is the old layout and the time ends up under INBOX,
    // where the lookup below expects it.
    Write(R"({"last_exit": ")" + in + R"("})");
    auto loaded = Load(path_);
    ASSERT_TRUE(loaded.Ok()) << in << ": " << loaded.Err().Message();
    const auto& exit = loaded->mailboxes.at("INBOX")->lastExit;
    ASSERT_TRUE(exit.has_value()) << in;
    EXPECT_EQ(base::FormatRFC3339Nano(*exit), want) << in;
  }
  // Each text breaks one rule: a 29 February outside a leap year, hour 24, minute 60, an offset of
  // 24 hours, a comma or an empty fraction, a lower-case "t", a missing offset or one without its
  // colon, a year out of range, a signed year. For the last two, signed 64-bit nanoseconds end at
  // 2262-04-11T23:47:16Z: 23:59:59+23:59 is the instant 00:00:59Z, which fits, but its local
  // reading does not. The lower bound, 1677-09-21T00:12:43Z, mirrors this.
  for (const std::string in :
       {"2026-02-29T00:00:00Z", "2026-05-15T24:00:00Z", "2026-05-15T22:60:00Z",
        "2026-05-15T22:59:58+24:00", "2026-05-15T22:59:58,5Z", "2026-05-15T22:59:58.Z",
        "2026-05-15t22:59:58Z", "2026-05-15T22:59:58", "2026-05-15T22:59:58+0200",
        "1200-01-01T00:00:00Z", "+026-05-15T22:59:58Z",
        // In range as an instant, but not as the wall-clock time it is written back as.
        "2262-04-11T23:59:59+23:59", "1677-09-21T00:00:00-23:59"}) {
    Write(R"({"last_exit": ")" + in + R"("})");
    std::vector<DiscardedState> discarded;
    auto loaded = Load(path_, &discarded);
    ASSERT_TRUE(loaded.Ok()) << in;
    // The unreadable time was the sole member given, yet INBOX is dropped entirely instead of
    // being kept with its time unset.
    EXPECT_TRUE(loaded->mailboxes.empty()) << in;
    ASSERT_EQ(discarded.size(), 1u) << in;
    EXPECT_THAT(discarded[0].error.Message(), MatchesRegex("parsing time \".*\" as RFC 3339: .*"))
        << in;
  }
}

TEST_F(StateFileTest, SameInstantInAnyZone) {
  Write(R"({"mailboxes": {"a": {"last_exit": "2026-05-15T22:59:58.25+02:00"},
                          "b": {"last_exit": "2026-05-15T20:59:58.25Z"}}})");
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  // Compares the instants alone, since the offsets differ: 22:59:58.25 minus two hours is
  // 20:59:58.25 UTC.
  EXPECT_EQ(loaded->mailboxes.at("a")->lastExit->instant,
            loaded->mailboxes.at("b")->lastExit->instant);
}

// A list written by hand or by an older build stays bounded: the newest
// entries are kept.
TEST_F(StateFileTest, RetryListKeepsTheNewestEntries) {
  std::string uids;
  // Builds "1,2,...,105", five more than the limit of 100. Entries are dropped from the front,
  // which leaves 6 to 105.
  for (int uid = 1; uid <= 105; ++uid) uids += (uid > 1 ? "," : "") + std::to_string(uid);
  Write(R"({"mailboxes": {"INBOX": {"uid_validity": 7, "last_uid": 200, "retry_uids": [)" + uids +
        "]}}}");
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  const auto& retry = loaded->mailboxes["INBOX"]->retryUIDs;
  ASSERT_EQ(retry.size(), State::kMaxRetryUIDs);
  EXPECT_EQ(retry.front(), 6u);
  EXPECT_EQ(retry.back(), 105u);
}

TEST_F(StateFileTest, RoundTripKeepsRecordAndBytes) {
  States states;
  // ForMailbox returns a reference into the map, so the assignment stores the state. The current
  // time brings an arbitrary fraction and the local offset or UTC, whichever Now uses, and both
  // must survive the text form.
  states.ForMailbox("INBOX") = State{9, 1234, 56789, base::Time::Now()};
  states.ForMailbox("Rechnungen & Belege") = State{2, 3, 0, std::nullopt, {1, 3}};
  states.mailboxes["gone"] = std::nullopt;
  ASSERT_FALSE(states.Save(path_));
  const std::string first = Read();

  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  // The record is compared as well as the bytes, because a value lost on the first save would
  // still give two identical files.
  EXPECT_EQ(loaded->mailboxes, states.mailboxes);
  ASSERT_FALSE(loaded->Save(path_));
  EXPECT_EQ(Read(), first);
}

TEST_F(StateFileTest, LegacyFileIsSavedInTheCurrentLayout) {
  Write(R"({"uid_validity": 3, "last_uid": 42})");
  auto loaded = Load(path_);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Message();
  // Loading converts the old layout in memory, and Save knows just the current one, so the members
  // move under "INBOX". The unset mod-sequence and exit time are not added.
  ASSERT_FALSE(loaded->Save(path_));
  EXPECT_EQ(Read(), R"({
  "mailboxes": {
    "INBOX": {
      "uid_validity": 3,
      "last_uid": 42
    }
  }
})");
}

TEST(ForMailboxTest, StoresFreshEntriesAndSharesThem) {
  States states;
  states.mailboxes["kept"] = State{1, 2, 3, std::nullopt};
  states.mailboxes["empty"] = std::nullopt;

  EXPECT_EQ(states.ForMailbox("kept"), (State{1, 2, 3, std::nullopt}));
  // An entry without a state is filled in place with a default State, so the map itself changes,
  // as the next check shows.
  EXPECT_EQ(states.ForMailbox("empty"), State{});
  EXPECT_EQ(states.mailboxes.at("empty"), State{});

  State& inbox = states.ForMailbox("INBOX");
  EXPECT_EQ(inbox, State{});
  states.ForMailbox("another");  // a later entry must not move the first
  // Writing through the reference must reach the stored entry; a returned copy would leave the map
  // at zero and lose the caller's progress.
  inbox.lastUID = 77;
  EXPECT_EQ(states.mailboxes.at("INBOX")->lastUID, 77u);
  EXPECT_EQ(&states.ForMailbox("INBOX"), &inbox);
}

TEST_F(StateFileTest, SavedFileHasMode0644WhateverTheUmask) {
  Write("old");
  ::chmod(path_.c_str(), 0600);
  // A umask of 077 would reduce a file created with 0644 to 0600, so the expected mode has to be
  // set explicitly. The old file's 0600 must not carry over either. The umask belongs to the whole
  // process and is therefore restored before an assertion can leave the test.
  const mode_t previous = ::umask(077);
  const base::Error err = States{}.Save(path_);
  ::umask(previous);
  ASSERT_FALSE(err) << err.Message();

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask removes the file type bits but keeps the set-ID and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(Read(), "{\n  \"mailboxes\": {}\n}");
  EXPECT_THAT(FilesInDir(), ::testing::ElementsAre("state.json"));
}

TEST_F(StateFileTest, FailedRenameLeavesNoTempFile) {
  // A non-empty directory in the way makes the rename fail.
  fs::create_directory(path_);
  std::ofstream(dir_.Path() / "state.json" / "keep") << "x";

  const base::Error err = States{}.Save(path_);
  ASSERT_TRUE(err);
  // The pattern shows that the temporary file sits beside the target, with digits and ".tmp"
  // appended to its name. Staying in one directory lets the rename replace the target in a single
  // step.
  EXPECT_THAT(err.Message(),
              MatchesRegex("rename state file: rename " + dir_.Path().string() +
                           "/state\\.json\\.[0-9]+\\.tmp " + path_ + ": is a directory"));
  // The directory in the way survives, and the temporary file is removed after the failed rename.
  EXPECT_THAT(FilesInDir(), ::testing::ElementsAre("state.json"));
}

TEST_F(StateFileTest, MissingDirectoryFailsTheTempFile) {
  const std::string path = (dir_.Path() / "missing" / "state.json").string();
  // Save does not create the parent directory. The temporary file is opened there first, so the
  // failure is reported for its name and not for the target's.
  const base::Error err = States{}.Save(path);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), MatchesRegex("write temp state file: open " + dir_.Path().string() +
                                          "/missing/state\\.json\\.[0-9]+\\.tmp: no such file "
                                          "or directory"));
}

TEST_F(StateFileTest, RelativePathUsesTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.Path());
  const base::Error err = States{}.Save("state.json");
  // The working directory is shared by the whole process, so it is restored before the assertion,
  // which could otherwise leave later tests inside a deleted directory.
  fs::current_path(previous);
  ASSERT_FALSE(err) << err.Message();
  // Without a directory part in the path, both the temporary file and the result belong in the
  // working directory.
  EXPECT_THAT(FilesInDir(), ::testing::ElementsAre("state.json"));
}

}  // namespace
}  // namespace state
