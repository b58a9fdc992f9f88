/*
 * Both lookups scan parsed response arguments and give back a pointer into the caller's own
 * vector, which must outlive it, or nullptr.
 */
#include "imapclient/fetch_items.h"

namespace imapclient {

const ResponseArg* FindFetchItems(const std::vector<ResponseArg>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].IsAtom("FETCH") && args[i + 1].kind == ResponseArg::Kind::kList) {
      return &args[i + 1];
    }
  }
  return nullptr;
}

const ResponseArg* FindFetchItem(const std::vector<ResponseArg>& items, std::string_view name) {
  // Steps by pairs, so a value spelled like a name is not matched.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].IsAtom(name)) return &items[i + 1];
  }
  return nullptr;
}

}  // namespace imapclient
