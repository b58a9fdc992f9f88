#pragma once

// Faults on demand for the tests of the isolation, compiled only into builds
// with QUORBIT_TEST_HOOKS. A candidate attachment named
//   quorbit-test-crash.xml  ends the worker with SIGSEGV,
//   quorbit-test-hang.xml   spins for ever,
//   quorbit-test-stall.xml  sleeps for ever without using CPU time,
//   quorbit-test-oom.xml    allocates memory without bound.

#include <string_view>

namespace examination {

void TriggerTestFault(std::string_view message);

}  // namespace examination
