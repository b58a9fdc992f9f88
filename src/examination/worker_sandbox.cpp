#include "examination/worker_sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "base/system_error.h"
#include "base/unique_handle.h"

namespace examination {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

#ifdef __SANITIZE_THREAD__
// The address space in use now, in bytes; 0 when it cannot be read.
uint64_t addressSpaceInUse() {
  const base::UniqueHandle<std::FILE, std::fclose> statm(std::fopen("/proc/self/statm", "r"));
  if (!statm) return 0;
  uint64_t pages = 0;
  const bool read = std::fscanf(statm.get(), "%" SCNu64, &pages) == 1;
  return read ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}
#endif

}  // namespace

base::Error ForbidFileWrites() {
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return base::SystemError("ignore SIGXFSZ");
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_FSIZE, &none) != 0) return base::SystemError("limit file size");
  if (setrlimit(RLIMIT_CORE, &none) != 0) return base::SystemError("limit core size");
  return {};
}

base::Error LimitAddressSpace(uint64_t bytes) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer reserves terabytes for its shadow memory before
  // main: the limit counts from what was reserved at the first call.
  static const uint64_t kReserved = addressSpaceInUse();
  bytes += kReserved;
#endif
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return base::SystemError("read address space limit");
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? bytes : std::min<rlim_t>(bytes, limit.rlim_max);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return base::SystemError("limit address space");
  return {};
}

base::Error AllowMoreCPUSeconds(uint32_t seconds) {
  // CPU time of one working thread grows no faster than wall time: within a
  // second of the last update, the limit set then (one second more than
  // asked) still leaves at least `seconds`. Most messages take far less, so
  // this saves reading the CPU time for each of them.
  using Clock = std::chrono::steady_clock;
  static Clock::time_point lastUpdate;
  static uint32_t lastSeconds = 0;
  const auto now = Clock::now();
  if (seconds == lastSeconds && now - lastUpdate < std::chrono::seconds(1)) return {};
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return base::SystemError("read cpu time");
  const double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const auto wanted = static_cast<rlim_t>(std::ceil(used)) + seconds + 1;
  rlimit limit{};
  if (getrlimit(RLIMIT_CPU, &limit) != 0) return base::SystemError("read cpu limit");
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_CPU, &limit) != 0) return base::SystemError("limit cpu time");
  lastUpdate = now;
  lastSeconds = seconds;
  return {};
}

base::Error ForbidNetwork() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // The x32 numbering would otherwise slip past the check below.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
      // The family is the low half of the first argument (little-endian targets only).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::SystemError("no new privileges");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return base::SystemError("install network filter");
  return {};
}

}  // namespace examination
