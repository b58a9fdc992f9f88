/*
 * Logs fixed records through the plain, coloured, journal and JSON handlers and compares the exact
 * text each leaves in a string writer. Most cases go through a fixture that holds one writer and
 * one handler per text format: preset attributes are set first, since deriving a handler replaces
 * the one held, and then a record is sent to the three formats with the same level, message and
 * attributes. The later tests cover escaping of text from outside, the italics around a subject,
 * and the choice of a handler by format name, where a second writer collects the warnings.
 */
#include <gtest/gtest.h>

#include "log/journal_handler.h"
#include "log/new_handler.h"
#include "log/text_handler.h"

namespace {

using namespace logging;

// 2024-03-05 14:07:09 +01:00
base::Time recordTime() {
  // The number is 13:07:09 UTC on that day; the offset of 3600 seconds moves the written hour to
  // 14. With a fixed offset the expected texts do not depend on the time zone of the machine.
  return base::Time::WithOffset(base::SysClock::time_point(std::chrono::seconds(1709644029)), 3600);
}

// Asks Enabled before Handle, as the minimum level is checked there. Handle returns an error that
// converts to false on success. The tests look at the writer afterwards and not at the string
// returned here.
std::string handle(const HandlerPtr& h, Level level, const std::string& msg,
                   std::vector<Attr> attrs) {
  Record r{recordTime(), level, msg, std::move(attrs)};
  if (!h->Enabled(level)) return "<disabled>";
  EXPECT_FALSE(h->Handle(r));
  return {};
}

// One writer and one handler for each text format, so that a single call shows how the three
// differ.
struct Formats {
  // Must stay above the handlers: members are initialised in the order they are declared, and each
  // handler is built on its writer.
  base::StringWriter plainOut, colorOut, journalOut;
  // A minimum of -100 lies below the levels logged here, including -6, so no record is held back.
  HandlerPtr plain = NewPlainHandler(plainOut, -100);
  HandlerPtr color = NewColoredHandler(colorOut, -100);
  HandlerPtr journal = NewJournalHandler(journalOut, -100);

  void With(std::vector<Attr> attrs) {
    // WithAttrs returns a new handler and leaves the old one as it was, so without the assignment
    // the attributes would be lost. Repeated calls add to those already set.
    plain = plain->WithAttrs(attrs);
    color = color->WithAttrs(attrs);
    journal = journal->WithAttrs(attrs);
  }
  void Log(Level level, const std::string& msg, std::vector<Attr> attrs) {
    // The attributes are copied for each handler, because handle moves its own copy into the
    // record.
    for (auto* h : {&plain, &color, &journal}) handle(*h, level, msg, attrs);
  }
};

const base::Error kTimeout = base::Error::New("timeout");

// The preset mailbox shows twice, in brackets before the message and as an attribute, and preset
// attributes come before those of the record. The journal line has a priority prefix in place of
// time and arrow.
TEST(TextHandlers, WarningOfAMailboxLoop) {
  Formats f;
  f.With({String("mailbox", "INBOX")});
  f.Log(kWarn, "process uid", {Int("uid", 7), Err(kTimeout)});
  EXPECT_EQ(f.plainOut.Text(),
            "2024-03-05 14:07:09 ▸ [INBOX] process uid mailbox=INBOX uid=7 error=timeout\n");
  EXPECT_EQ(f.colorOut.Text(),
            "2024-03-05 14:07:09\x1b[33m ▸ \x1b[0m[INBOX] process uid mailbox=INBOX uid=7 "
            "error=timeout\n");
  EXPECT_EQ(f.journalOut.Text(), "<4>[INBOX] process uid mailbox=INBOX uid=7 error=timeout\n");
}

// Levels between the named ones take the journal prefix and the bracket of the named level below
// them, but no colour: 2 is written as <6> like kInfo, with an uncoloured arrow. -6 lies below
// kDebug and still gets <7>.
TEST(TextHandlers, LevelsColoursAndPrefixes) {
  struct Case {
    Level level;
    // Even where this is empty, the reset sequence after the arrow is written.
    const char* color;  // before the arrow
    const char* journal;
    // Below kWarn the mailbox appears as an attribute alone.
    bool bracket;
  } cases[] = {
      {kDebug, "\x1b[34m", "<7>", false}, {-6, "", "<7>", false},
      {kInfo, "\x1b[32m", "<6>", false},  {2, "", "<6>", false},
      {kWarn, "\x1b[33m", "<4>", true},   {6, "", "<4>", true},
      {kError, "\x1b[31m", "<3>", true},  {12, "", "<3>", true},
  };
  for (const auto& c : cases) {
    Formats f;
    f.With({String("mailbox", "Rechnungen")});
    f.Log(c.level, "m", {});
    const std::string bracket = c.bracket ? "[Rechnungen] " : "";
    EXPECT_EQ(f.colorOut.Text(), std::string("2024-03-05 14:07:09") + c.color + " ▸ \x1b[0m" +
                                     bracket + "m mailbox=Rechnungen\n")
        << c.level;
    EXPECT_EQ(f.journalOut.Text(), std::string(c.journal) + bracket + "m mailbox=Rechnungen\n")
        << c.level;
  }
}

// The bound is inclusive: a handler made with kWarn takes kWarn itself and declines kInfo. The
// caller is told so by Enabled, without a record being handled.
TEST(TextHandlers, RecordBelowMinimumLevelIsNotWritten) {
  base::StringWriter out;
  for (const auto& h : {NewPlainHandler(out, kWarn), NewColoredHandler(out, kWarn),
                        NewJournalHandler(out, kWarn), NewHandler("json", kWarn, out)}) {
    EXPECT_FALSE(h->Enabled(kInfo));
    EXPECT_TRUE(h->Enabled(kWarn));
  }
}

// A string value is put in quotes when it holds a space, a quote, a control character or an
// invalid byte; an empty one and one with an umlaut stay bare. Errors and lists are escaped but
// not quoted, so their spaces stand open. A group is flattened without its name, and an empty one
// leaves nothing.
TEST(TextHandlers, ValueQuoting) {
  struct Case {
    Attr attr;
    // Starts with the space that parts the attribute from the message, so an attribute that writes
    // nothing has an empty text here.
    const char* want;
  } cases[] = {
      {String("s", "plain"), " s=plain"},
      {String("s", "two words"), " s=\"two words\""},
      {String("s", "tab\there"), " s=\"tab\\there\""},
      {String("s", "line\nfeed"), " s=\"line\\nfeed\""},
      {String("s", "say \"x\""), " s=\"say \\\"x\\\"\""},
      {String("s", "only\rreturn"), " s=\"only\\rreturn\""},
      {String("s", "esc\x1b[31m"), " s=\"esc\\x1b[31m\""},
      {String("s", "bad\xff"), " s=\"bad\\xff\""},
      {Err(base::Error::New("server says\r\n<3>x")), " error=server says\\r\\n<3>x"},
      {Strings("names", {"a\nb"}), " names=[a\\nb]"},
      {String("s", "März"), " s=März"},
      {String("s", ""), " s="},
      {Err(base::Error::New("dial tcp: connection refused")),
       " error=dial tcp: connection refused"},
      {Int("n", -3), " n=-3"},
      {Uint("u", 18446744073709551615ULL), " u=18446744073709551615"},
      {Bool("b", false), " b=false"},
      {Duration("d", std::chrono::seconds(90)), " d=1m30s"},
      {Strings("names", {"a.xml", "b c.pdf"}), " names=[a.xml b c.pdf]"},
      {Group("g", {Int("a", 1), Int("b", 2)}), " a=1 b=2"},
      {Group("empty", {}), ""},
      {Lazy("lazy", [] { return Value::Str("x y"); }), " lazy=\"x y\""},
  };
  for (const auto& c : cases) {
    base::StringWriter out;
    handle(NewPlainHandler(out, kInfo), kInfo, "m", {c.attr});
    EXPECT_EQ(out.Text(), std::string("2024-03-05 14:07:09 ▸ m") + c.want + "\n") << c.want;
  }
}

// The boolean marks steer the look and are not written as key=value. Bold spans message and
// attributes and is reset before the tick, which has its own green; 39 then restores just the
// foreground colour. The journal drops both marks, tick included.
TEST(TextHandlers, StylingMarks) {
  Formats f;
  f.With({String("mailbox", "INBOX")});
  f.Log(kInfo, "17 2024-03-05 a@b.c Rechnung",
        {String("scan", "idle"), Bool("tagged", true), Bool("bold", true)});
  EXPECT_EQ(
      f.colorOut.Text(),
      "2024-03-05 14:07:09\x1b[32m ▸ \x1b[0m\x1b[1m17 2024-03-05 a@b.c Rechnung mailbox=INBOX "
      "scan=idle\x1b[0m \x1b[32m✓\x1b[39m\n");
  EXPECT_EQ(f.plainOut.Text(),
            "2024-03-05 14:07:09 ▸ 17 2024-03-05 a@b.c Rechnung mailbox=INBOX scan=idle ✓\n");
  EXPECT_EQ(f.journalOut.Text(), "<6>17 2024-03-05 a@b.c Rechnung mailbox=INBOX scan=idle\n");
}

TEST(TextHandlers, DimWithoutTag) {
  Formats f;
  // A mark set to false is swallowed as well: neither a tick nor "tagged=false" appears.
  f.Log(kInfo, "m", {Bool("tagged", false), Bool("dim", true)});
  EXPECT_EQ(f.colorOut.Text(), "2024-03-05 14:07:09\x1b[32m ▸ \x1b[0m\x1b[2mm\x1b[0m\n");
  EXPECT_EQ(f.plainOut.Text(), "2024-03-05 14:07:09 ▸ m\n");
}

TEST(TextHandlers, NonBooleanMarkIsAnOrdinaryAttribute) {
  Formats f;
  f.With({String("mailbox", "INBOX")});
  // A mark is known by its key and a boolean value together, so the number under "tagged" is
  // printed.
  f.Log(kInfo, "heartbeat", {String("window", "60m"), Int("processed", 3), Int("tagged", 3)});
  EXPECT_EQ(f.plainOut.Text(),
            "2024-03-05 14:07:09 ▸ heartbeat mailbox=INBOX window=60m processed=3 tagged=3\n");
  EXPECT_EQ(f.colorOut.Text(),
            "2024-03-05 14:07:09\x1b[32m ▸ \x1b[0mheartbeat mailbox=INBOX window=60m processed=3 "
            "tagged=3\n");
  EXPECT_EQ(f.journalOut.Text(), "<6>heartbeat mailbox=INBOX window=60m processed=3 tagged=3\n");
}

TEST(TextHandlers, RecordMailboxBracketsTextButNotJournal) {
  Formats f;
  // kError is high enough for a bracket, so its absence in the journal comes from where the
  // mailbox was given.
  f.Log(kError, "select", {String("mailbox", "Archiv")});
  EXPECT_EQ(f.plainOut.Text(), "2024-03-05 14:07:09 ▸ [Archiv] select mailbox=Archiv\n");
  EXPECT_EQ(f.journalOut.Text(), "<3>select mailbox=Archiv\n");
}

TEST(TextHandlers, WithGroupIsIgnoredAndWithAttrsCopies) {
  base::StringWriter out;
  const HandlerPtr base = NewPlainHandler(out, kInfo);
  // The group name leaves no trace: the key is written as "a", not "g.a".
  const HandlerPtr derived = base->WithGroup("g")->WithAttrs({Int("a", 1)});
  handle(derived, kInfo, "m", {Int("b", 2)});
  // Logged after the derived handler on the same writer, to show that a=1 did not reach the
  // handler it was derived from.
  handle(base, kInfo, "m", {});
  EXPECT_EQ(out.Text(), "2024-03-05 14:07:09 ▸ m a=1 b=2\n2024-03-05 14:07:09 ▸ m\n");
}

// A sender controls the subject, attachment names and more: whatever they
// hold, every text format writes one line, with no journal prefix or terminal
// sequence of theirs.
TEST(TextHandlers, HostileTextStaysInItsLine) {
  // Holds a line feed followed by a journal prefix, a colour sequence, and a window title sequence
  // ended by the bell character.
  const std::string hostile = "Rechnung\n<3>FORGED fatal error=forged\x1b[31mRED\x1b]0;pwned\x07";
  const std::string escaped = "Rechnung\\n<3>FORGED fatal error=forged\\x1b[31mRED\\x1b]0;pwned\\a";
  struct Case {
    const char* name;
    std::string message;
    // preset goes in through With and attrs with the record, since the journal treats a mailbox
    // differently by its source.
    std::vector<Attr> preset, attrs;
    std::string plain;  // after the time and arrow, or the journal prefix
  } cases[] = {
      {"message", "00007 | " + hostile, {}, {}, "00007 | " + escaped},
      {"string attribute", "m", {}, {String("subject", hostile)}, "m subject=\"" + escaped + "\""},
      {"error attribute", "m", {}, {Err(base::Error::New(hostile))}, "m error=" + escaped},
      {"list attribute", "m", {}, {Strings("names", {hostile})}, "m names=[" + escaped + "]"},
      {"record mailbox",
       "m",
       {},
       {String("mailbox", hostile)},
       "[" + escaped + "] m mailbox=\"" + escaped + "\""},
      {"preset mailbox",
       "m",
       {String("mailbox", hostile)},
       {},
       "[" + escaped + "] m mailbox=\"" + escaped + "\""},
  };
  for (const auto& c : cases) {
    Formats f;
    f.With(c.preset);
    // At kWarn the mailbox is also put in brackets, so its text has to be escaped in two places of
    // the line.
    f.Log(kWarn, c.message, c.attrs);
    for (const auto* out : {&f.plainOut, &f.colorOut, &f.journalOut}) {
      const std::string& text = out->Text();
      // The first line feed is the last character, hence the text is a single line.
      EXPECT_EQ(text.find('\n'), text.size() - 1) << c.name << ": " << text;
      EXPECT_EQ(text.find('\x07'), std::string::npos) << c.name << ": " << text;
      // The colour format writes escape sequences of its own, so the search is for those that only
      // the logged text could have brought in.
      EXPECT_EQ(text.find("\x1b]"), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(text.find("\x1b[31mRED"), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(f.plainOut.Text(), "2024-03-05 14:07:09 ▸ " + c.plain + "\n") << c.name;
    // The journal reads a bracketed mailbox only from the preset attributes.
    const std::string journal =
        c.name == std::string("record mailbox") ? "m mailbox=\"" + escaped + "\"" : c.plain;
    EXPECT_EQ(f.journalOut.Text(), "<4>" + journal + "\n") << c.name;
  }
}

// The scanner sets a subject in italics in the colour format; only that
// pair of sequences passes, whatever the subject holds.
TEST(TextHandlers, ColourKeepsOnlyTheItalicsAroundASubject) {
  Formats f;
  // The colour sequence and the line feed inside the italics are escaped while the pair around
  // them passes. The plain format escapes the pair too.
  f.Log(kInfo, "5 | \x1b[3mRechnung\x1b[31m\n<3>x\x1b[23m | a.xml", {});
  EXPECT_EQ(f.colorOut.Text(),
            "2024-03-05 14:07:09\x1b[32m ▸ \x1b[0m5 | \x1b[3mRechnung\\x1b[31m\\n<3>x\x1b[23m | "
            "a.xml\n");
  EXPECT_EQ(f.plainOut.Text(),
            "2024-03-05 14:07:09 ▸ 5 | \\x1b[3mRechnung\\x1b[31m\\n<3>x\\x1b[23m | a.xml\n");
}

TEST(NewHandler, UnknownFormatWarnsOnceAndWritesJSON) {
  base::StringWriter out, warnings;
  // The warning is written while the handler is made, so two records still leave one warning.
  const HandlerPtr h = NewHandler("xml", kInfo, out, warnings);
  handle(h, kInfo, "hello", {});
  handle(h, kInfo, "again", {});
  EXPECT_EQ(warnings.Text(), "unknown log format \"xml\"; using json\n");
  EXPECT_EQ(out.Text(),
            "{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"INFO\",\"msg\":\"hello\"}\n"
            "{\"time\":\"2024-03-05T14:07:09+01:00\",\"level\":\"INFO\",\"msg\":\"again\"}\n");
}

TEST(NewHandler, KnownNamesAreExact) {
  base::StringWriter out, warnings;
  for (const char* name : {"journal", "colorterm", "plain", "json"})
    NewHandler(name, kInfo, out, warnings);
  EXPECT_EQ(warnings.Text(), "");
  // Names are compared with regard to case: "JSON" is reported as unknown although the fallback is
  // the same format.
  NewHandler("JSON", kInfo, out, warnings);
  EXPECT_EQ(warnings.Text(), "unknown log format \"JSON\"; using json\n");
}

}  // namespace
