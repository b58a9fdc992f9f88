/*
 * Maps option names to closures that write straight into the caller's variables. The registration
 * methods fill the map, Parse looks up each option and runs its closure, and Defaults prints the
 * same map in key order. Only the addresses of the targets are kept, so they must outlive the
 * parse. Values set before a parse error stay set.
 */
#include "cli/flag_set.h"

#include <fmt/format.h>

#include "base/ignore.h"
#include "base/quote.h"

namespace cli {

namespace {

base::Error parseBool(const std::string& text, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma operator stores the value and then yields an empty error, which means success.
    if (text == t) return out = true, base::Error();
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, base::Error();
  }
  return base::Error::New("parse error");
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  Flag f;
  f.isBool = true;
  f.usage = usage;
  f.set = [target](const std::string& v) { return parseBool(v, *target); };
  flags_[name] = std::move(f);
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& usage) {
  *target = defaultValue;
  Flag f;
  f.kind = "string";
  f.usage = usage;
  f.defaultText = defaultValue;
  f.quoteDefault = true;
  f.set = [target](const std::string& v) {
    *target = v;
    return base::Error();
  };
  flags_[name] = std::move(f);
}

void FlagSet::StringList(const std::string& name, std::vector<std::string>* target,
                         const std::string& usage) {
  Flag f;
  f.kind = "value";
  f.usage = usage;
  f.set = [target](const std::string& v) {
    target->push_back(v);
    return base::Error();
  };
  flags_[name] = std::move(f);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, base::Writer& errors) {
  auto fail = [&](const std::string& message) {
    base::Ignore(errors.Write(message + "\n"),
                 "the error stream is where the message belongs; a failed write to it has "
                 "nowhere else to go, and the outcome still says the parse failed");
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-option too, being shorter than two characters.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        // Steps over the "--" itself, so that it is not among the leftover arguments.
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x", "-=x" and "--=x", which name no option.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string value;
    bool hasValue = false;
    // Splits at the first "=" only: "config=a=b" gives the name "config" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no option was registered under these names.
      if (name == "help" || name == "h") return Outcome::kHelp;
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      // A boolean never takes the next argument: "-v false" sets v and leaves "false" as the first
      // non-option.
      if (!hasValue) value = "true";
      if (flag.set(value)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken even when it starts with a dash, so "-config -v" sets config to "-v".
      value = args[++i];
    }
    if (auto err = flag.set(value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name,
                              err.Message()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.kind.empty()) line += " " + flag.kind;
    // "  -v" is exactly 4 characters, so a one-letter option without a kind keeps its help on the
    // same line; longer ones wrap.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // The replacement is 6 characters long, so the search resumes behind it and does not find its
    // newline again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (!flag.defaultText.empty()) {
      line += flag.quoteDefault ? fmt::format(" (default {})", base::Quote(flag.defaultText))
                                : fmt::format(" (default {})", flag.defaultText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace cli
