// Reading the state file. What loads must save to a file that loads to the
// same record and saves to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/encode.h"
#include "state/state.h"
#include "temp_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path =
      fuzz::WriteTempFile(std::string_view(reinterpret_cast<const char*>(data), size));
  auto states = state::Load(path);
  if (!states.Ok()) return 0;
  const std::string saved = state::Encode(*states);
  fuzz::WriteTempFile(saved);
  auto again = state::Load(path);
  if (!again.Ok() || again->mailboxes != states->mailboxes) std::abort();
  if (state::Encode(*again) != saved) std::abort();
  for (auto& [name, entry] : states->mailboxes) states->ForMailbox(name);
  return 0;
}
