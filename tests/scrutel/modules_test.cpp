/*
 * Checks how the module list is put together: the main module, the build record's components in
 * their order, then installed Debian source packages. The first test uses made-up records, the
 * second compares the real list with this program's own record by index.
 */
#include "scrutel/modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace scrutel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RuntimeModules, MainFirstThenRecordOrder) {
  const std::vector<base::BuildComponent> record = {
      {"openssl", "v3.0.19"}, {"", "v1"}, {"curl", "v7.88.1"}};
  // The nameless entry is dropped without leaving a gap, and a nameless main module likewise, so
  // the list may start with a component.
  EXPECT_THAT(ModulesFromRecord({"quorbit", "v1.2.3"}, record),
              ElementsAre(Module{"quorbit", "v1.2.3"}, Module{"openssl", "v3.0.19"},
                          Module{"curl", "v7.88.1"}));
  EXPECT_THAT(ModulesFromRecord({"", "v1"}, record),
              ElementsAre(Module{"openssl", "v3.0.19"}, Module{"curl", "v7.88.1"}));
  EXPECT_THAT(ModulesFromRecord({"", ""}, {}), IsEmpty());
}

TEST(RuntimeModules, ReadsTheBuildRecord) {
  const auto modules = RuntimeModules();
  // The extra one is the main module: with four components, Debian packages would start at index
  // 5.
  const size_t upstream = base::BuildComponents().size() + 1;
  ASSERT_GE(modules.size(), upstream);
  EXPECT_EQ(modules[0].path, "quorbit");
  const std::string& recorded = base::BuildVersion();
  EXPECT_EQ(modules[0].version, recorded == "(devel)" || recorded.empty() ? "dev" : recorded);
  for (size_t i = 0; i < base::BuildComponents().size(); ++i) {
    EXPECT_EQ(modules[i + 1].path, base::BuildComponents()[i].path);
    EXPECT_EQ(modules[i + 1].version.substr(0, 1), "v") << modules[i + 1].path;
    EXPECT_EQ(modules[i + 1].ecosystem, "") << modules[i + 1].path;
  }
  // The libraries the service is built on are all recorded.
  std::vector<std::string> paths;
  for (const auto& m : modules) paths.push_back(m.path);
  for (const char* lib : {"openssl", "curl", "fmt", "nlohmann-json"}) {
    EXPECT_THAT(paths, ::testing::Contains(lib));
  }
  // On Debian the installed source packages follow, each once.
  std::set<std::string> sources;
  for (size_t i = upstream; i < modules.size(); ++i) {
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(modules[i].ecosystem.rfind("Debian:", 0), 0u) << modules[i].path;
    EXPECT_FALSE(modules[i].version.empty()) << modules[i].path;
    // insert reports false for a name already seen, so two libraries built from one source must
    // share an entry.
    EXPECT_TRUE(sources.insert(modules[i].path).second) << modules[i].path;
  }
}

}  // namespace
}  // namespace scrutel
