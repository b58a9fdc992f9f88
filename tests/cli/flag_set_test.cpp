/*
 * Checks how command line options are parsed and listed, and how a log level is read from text.
 * The option tests go through parse(), which registers the same five options each time and returns
 * the outcome, the error text, the values and the remaining arguments in one struct. Tables of
 * argument lists then state the expected result of each spelling.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <optional>

#include "cli/log_level.h"

namespace {

struct Parsed {
  cli::FlagSet::Outcome outcome;
  std::string errors;
  bool apply = false, verbose = false;
  std::string config;
  std::vector<std::string> keywords;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  cli::FlagSet flags;
  // The options write through pointers into p, so p exists before they are registered, and Parse
  // runs before p is returned.
  Parsed p{};
  flags.Bool("apply", &p.apply, "apply");
  flags.Bool("verbose", &p.verbose, "verbose");
  // v and verbose share one target, so the later one on the command line wins: -v --verbose=false
  // ends with false.
  flags.Bool("v", &p.verbose, "verbose");
  flags.String("config", &p.config, "", "config");
  flags.StringList("remove-keyword", &p.keywords, "remove");
  base::StringWriter errors;
  p.outcome = flags.Parse(args, errors);
  p.errors = errors.Text();
  p.rest = flags.Args();
  return p;
}

using Outcome = cli::FlagSet::Outcome;

TEST(FlagSet, Syntax) {
  // Parsing ends at the first argument that is no option: x and a lone - stay in rest with all
  // that follows, while -- itself is dropped. An option that needs a value takes the next argument
  // even if it starts with a dash, so --config --apply sets config to --apply and leaves apply
  // false.
  struct Case {
    std::vector<std::string> args;
    bool apply, verbose;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-apply"}, true, false, "", {}},
      {{"--apply"}, true, false, "", {}},
      {{"--apply=false"}, false, false, "", {}},
      {{"--apply", "false"}, true, false, "", {"false"}},  // a boolean takes no next argument
      {{"--config", "a.yaml"}, false, false, "a.yaml", {}},
      {{"-config=b.yaml"}, false, false, "b.yaml", {}},
      {{"--config=a", "--config", "b"}, false, false, "b", {}},  // the last value counts
      {{"--config="}, false, false, "", {}},
      {{"-v", "--verbose=false"}, false, false, "", {}},
      {{"--verbose", "-v=0"}, false, false, "", {}},
      {{"-v"}, false, true, "", {}},
      {{"x", "--apply"}, false, false, "", {"x", "--apply"}},
      {{"--", "--apply"}, false, false, "", {"--apply"}},
      {{"-", "--apply"}, false, false, "", {"-", "--apply"}},
      {{"--config", "--apply"}, false, false, "--apply", {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_EQ(p.outcome, Outcome::kParsed) << p.errors;
    EXPECT_EQ(p.apply, c.apply) << testing::PrintToString(c.args);
    EXPECT_EQ(p.verbose, c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(p.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
  }
}

TEST(FlagSet, RepeatableOptionCollectsInOrder) {
  const Parsed p = parse({"--remove-keyword", "a", "-remove-keyword=b", "--remove-keyword", "a"});
  EXPECT_EQ(p.keywords, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(FlagSet, Errors) {
  // The messages name an option with one dash however it was typed, so --nope is reported as
  // -nope. Only the bad syntax message repeats the argument unchanged.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\n"},
      {{"--config"}, "flag needs an argument: -config\n"},
      {{"--apply=yes"}, "invalid boolean value \"yes\" for -apply: parse error\n"},
      {{"---apply"}, "bad flag syntax: ---apply\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, Outcome::kError);
    EXPECT_EQ(p.errors, c.error);
  }
}

TEST(FlagSet, HelpRequests) {
  // parse() registers neither h nor help, yet both give kHelp instead of the error for an
  // undefined option.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(parse({arg}).outcome, Outcome::kHelp) << arg;
  }
}

TEST(FlagSet, DefaultsListing) {
  cli::FlagSet flags;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  flags.String("zeta", &s, "auto", "last");
  flags.Bool("v", &b, "short");
  flags.StringList("alpha", &list, "first");
  flags.String("empty", &s, "", "no default shown");
  // The list is sorted by name, not by order of registration: zeta is registered first and printed
  // last. The one-letter boolean has its description on the same line after a tab, the others on a
  // line of their own.
  EXPECT_EQ(flags.Defaults(),
            "  -alpha value\n    \tfirst\n"
            "  -empty string\n    \tno default shown\n"
            "  -v\tshort\n"
            "  -zeta string\n    \tlast (default \"auto\")\n");
}

TEST(LogLevel, NamesAndOffsets) {
  // An offset is added to the named level, and a sum above error (8) is refused: warn+2 gives 4 +
  // 2 = 6, but warn+5 would give 9.
  struct Case {
    const char* text;
    std::optional<logging::Level> want;  // nothing: refused
  } cases[] = {
      {"debug", -4},
      {"INFO", 0},
      {"Warn", 4},
      {"error", 8},
      {"warn+2", 6},
      {"info-4", -4},
      {"", 0},
      {"warning", 4},
      {"WARNING+1", 5},
      {"err", 8},
      {"error-1", 7},
      {"ERROR+1", std::nullopt},
      {"warn+5", std::nullopt},
      {"verbose", std::nullopt},
      {"warn+", std::nullopt},
      {"warn+x", std::nullopt},
      {"inf", std::nullopt},
      {"info+-3", std::nullopt},  // one sign only
      {"info-+3", std::nullopt},
      {"info+ 3", std::nullopt},
      {"debug+000000004", 0},  // nine digits at most, leading zeros count
      {"debug+0000000004", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::ParseLogLevel(c.text), c.want) << c.text;
}

}  // namespace
