#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/writer.h"

namespace cli {

// A command-line option parser with the usual Unix-tool semantics of this
// program: one or two leading dashes, "=value" or the next argument,
// booleans only with "=", parsing stops at the first non-option or "--".
class FlagSet {
 public:
  enum class Outcome { kParsed, kHelp, kError };

  void Bool(const std::string& name, bool* target, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& defaultValue,
              const std::string& usage);
  // A repeatable option collecting every value in order.
  void StringList(const std::string& name, std::vector<std::string>* target,
                  const std::string& usage);

  // Parses `args` (without the program path). Errors are written to `errors`.
  Outcome Parse(const std::vector<std::string>& args, base::Writer& errors);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // The option list in alphabetical order with value kind, help and default.
  std::string Defaults() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string kind;  // "", "string" or "value"
    std::string usage;
    std::string defaultText;
    bool quoteDefault = false;
    std::function<base::Error(const std::string&)> set;
  };

  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace cli
