// The option parser with the program's options; the input is the argument
// list, arguments separated by NUL bytes.
#include "cli/flag_set.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    size_t cut = input.find('\0');
    args.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }

  cli::FlagSet flags;
  bool apply = false, verbose = false, version = false;
  std::string configPath, since, logFormat;
  std::vector<std::string> removeKeywords;
  flags.String("config", &configPath, "", "path to the configuration file");
  flags.Bool("apply", &apply, "write the keyword");
  flags.Bool("verbose", &verbose, "more output");
  flags.Bool("v", &verbose, "more output");
  flags.Bool("version", &version, "print version and exit");
  flags.String("log-format", &logFormat, "auto", "log format");
  flags.String("since", &since, "", "start date");
  flags.StringList("remove-keyword", &removeKeywords, "keyword to remove");
  base::StringWriter errors;
  flags.Parse(args, errors);
  flags.Args();
  flags.Defaults();
  return 0;
}
