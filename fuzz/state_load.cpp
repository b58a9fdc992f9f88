// Reading the state file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/state.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path =
      fuzz::WriteTempFile(std::string_view(reinterpret_cast<const char*>(data), size));
  auto states = state::Load(path);
  if (!states.Ok()) return 0;
  for (auto& [name, entry] : states->Mailboxes) states->ForMailbox(name);
  return 0;
}
