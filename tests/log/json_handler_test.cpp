/*
 * Checks the JSON handler by comparing whole lines, so the order of members counts as well as
 * their values: time, level and message come first, then preset attributes, then those of the
 * record. Each test builds a handler on its own writer and sends records through a helper that
 * empties the writer beforehand.
 */
#include "log/json_handler.h"

#include <gtest/gtest.h>

namespace {

using namespace logging;

base::Time recordTime(int64_t nanos, int offset) {
  return base::Time::WithOffset(
      base::SysClock::time_point(std::chrono::nanoseconds(1709644029LL * 1000000000 + nanos)),
      offset);
}

// h must write to the same writer as out, which is cleared first so that the result holds this
// record alone.
std::string line(const HandlerPtr& h, base::StringWriter& out, Level level, std::vector<Attr> attrs,
                 base::Time t = recordTime(0, 3600)) {
  out.Clear();
  EXPECT_FALSE(h->Handle(Record{t, level, "m", std::move(attrs)}));
  return out.Text();
}

// A level is named by its distance from a named one: -1 is three above DEBUG, giving "DEBUG+3".
// Below the lowest name the distance is negative, so -8 gives "DEBUG-4".
TEST(JSONHandler, LevelNamesWithOffsets) {
  base::StringWriter out;
  const HandlerPtr h = NewJSONHandler(out, -100);
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{-8, "DEBUG-4"}, {kDebug, "DEBUG"}, {-1, "DEBUG+3"},   {kInfo, "INFO"},
               {2, "INFO+2"},   {kWarn, "WARN"},   {kError, "ERROR"}, {12, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(line(h, out, c.level, {}),
              std::string("{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"") + c.name +
                  "\",\"msg\":\"m\"}\n");
  }
}

TEST(JSONHandler, TimeFractionAndUTC) {
  base::StringWriter out;
  const HandlerPtr h = NewJSONHandler(out, kInfo);
  // Trailing zeros of the fraction are dropped, 120000000 ns becoming ".12", and offset 0 is
  // written as Z.
  EXPECT_EQ(line(h, out, kInfo, {}, recordTime(120000000, 0)),
            "{\"time\":\"2024-03-05T13:07:09.12Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

// "tagged" has no special meaning here and stays a member. A duration is a count of nanoseconds,
// 1500 ms being 1500000000, and <, & and > are not escaped.
TEST(JSONHandler, ValuesAndMarksAsMembers) {
  base::StringWriter out;
  const HandlerPtr h = NewJSONHandler(out, kInfo)->WithAttrs({String("mailbox", "INBOX")});
  const std::string got =
      line(h, out, kInfo,
           {Int("uid", 7), Bool("tagged", true), Err(base::Error::New("a \"b\"")),
            String("s", "<a&b>\r\n\x01"), Duration("d", std::chrono::milliseconds(1500)),
            Strings("names", {"x.xml"}), Float("f", 1.5), Uint("u", 3)});
  EXPECT_EQ(got,
            "{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"INFO\",\"msg\":\"m\",\"mailbox\":"
            "\"INBOX\","
            "\"uid\":7,\"tagged\":true,\"error\":\"a \\\"b\\\"\",\"s\":\"<a&b>\\r\\n\\u0001\","
            "\"d\":1500000000,\"names\":[\"x.xml\"],\"f\":1.5,\"u\":3}\n");
}

// Attributes land in the groups open when they were added: a before any group, b in g, and the
// record's own in g.h. An empty group in the record is dropped.
TEST(JSONHandler, GroupsNest) {
  base::StringWriter out;
  const HandlerPtr h = NewJSONHandler(out, kInfo)
                           ->WithAttrs({Int("a", 1)})
                           ->WithGroup("g")
                           ->WithAttrs({Int("b", 2)})
                           ->WithGroup("h");
  EXPECT_EQ(line(h, out, kInfo, {Int("c", 3), Group("inner", {Int("d", 4)}), Group("empty", {})}),
            "{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,"
            "\"g\":{\"b\":2,\"h\":{\"c\":3,\"inner\":{\"d\":4}}}}\n");
  // Without record attributes h has no members, while g stays because of the preset b.
  EXPECT_EQ(line(h, out, kInfo, {}),
            "{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,"
            "\"g\":{\"b\":2}}\n")
      << "a group opened without attributes of the record is left out";
}

}  // namespace
