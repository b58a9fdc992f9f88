/*
 * Makes the process fail on purpose when a message carries an attachment with one of four fixed
 * names. The walk hands over each file name, and a match enters a function that never returns
 * normally; other messages pass through unchanged.
 */
#include "examination/test_faults.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/ignore.h"
#include "mime/attachment.h"

namespace examination {

namespace {

[[noreturn]] void crash() {
  signal(SIGSEGV, SIG_DFL);  // past any sanitizer's handler
  raise(SIGSEGV);
  _exit(1);
}

[[noreturn]] void spin() {
  for (;;) asm volatile("");  // the empty statement keeps the loop from being optimised away
}

// Sleeps without using CPU time, so only a wall-clock limit catches it, whereas spin runs into the
// CPU limit.
[[noreturn]] void stall() {
  for (;;) pause();
}

[[noreturn]] void exhaustMemory() {
  constexpr size_t kChunk = size_t{16} << 20;
  // Keeps every chunk alive, so usage grows by 16 MiB a round until an allocation throws or the
  // process is killed.
  std::vector<std::unique_ptr<char[]>> held;
  for (;;) {
    held.emplace_back(new char[kChunk]);
    std::memset(held.back().get(), 1, kChunk);  // touched, so it really counts
  }
}

}  // namespace

void TriggerTestFault(std::string_view message) {
  base::Ignore(
      mime::Walk(message, nullptr,
                 [](std::string_view fileName, std::string_view, std::string_view) -> base::Error {
                   if (fileName == "quorbit-test-crash.xml") crash();
                   if (fileName == "quorbit-test-hang.xml") spin();
                   if (fileName == "quorbit-test-stall.xml") stall();
                   if (fileName == "quorbit-test-oom.xml") exhaustMemory();
                   return {};
                 }),
      "this walk only looks for the fault attachments; the examination that follows walks the "
      "message again and reports its errors");
}

}  // namespace examination
