# Every setting of the build, in one place.

option(QUORBIT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUORBIT_TSAN "Build with ThreadSanitizer (not together with QUORBIT_SANITIZE)" OFF)
option(QUORBIT_WERROR "Treat warnings as errors" OFF)
option(QUORBIT_TESTS "Build the tests" ON)
option(QUORBIT_BENCH "Build the benchmarks" OFF)
option(QUORBIT_FUZZ "Build the libFuzzer targets (needs clang; see scripts/fuzz)" OFF)
option(QUORBIT_TEST_HOOKS "Compile test-only fault hooks (never for a release)" OFF)

# Where the vulnerability database lives unless an HTTPSource names another.
set(QUORBIT_VULNDB_URL "https://vuln.go.dev" CACHE STRING
  "Base URL of the OSV-format vulnerability database the self-check queries")

set(QUORBIT_INFO_SENDER "quorbit@localhost" CACHE STRING "Sender address of the startup info message")
set(QUORBIT_INFO_MESSAGE_ID_DOMAIN "quorbit.invalid" CACHE STRING "Domain of the info message's Message-ID")
set(QUORBIT_GUIDE_URL "file:///usr/share/doc/quorbit/user-guide.md" CACHE STRING "Link to the end-user guide")
set(QUORBIT_README_URL "file:///usr/share/doc/quorbit/README.md" CACHE STRING "Link to the read-me")
set(QUORBIT_PACKAGE_MAINTAINER "The quorbit developers <developers@quorbit.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
