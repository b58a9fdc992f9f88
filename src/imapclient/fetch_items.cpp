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

const ResponseArg* FindFetchItem(const ResponseArg& items, std::string_view name) {
  for (size_t i = 0; i + 1 < items.items.size(); i += 2) {
    if (items.items[i].IsAtom(name)) return &items.items[i + 1];
  }
  return nullptr;
}

}  // namespace imapclient
