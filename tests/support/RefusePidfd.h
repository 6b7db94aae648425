#pragma once
// A process that runs as in a sandbox, an older kernel or out of descriptors: a seccomp filter makes every
// pidfd_open fail with `error`, for this process and whatever it starts from now on. Header only, so a
// forked child can call it before exec and a test program from a constructor before any thread.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace kavex::test {

// False when the system does not let it install the filter.
inline bool refusePidfdOpen(int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether pidfd_open fails with `error` here.
inline bool pidfdOpenFailsWith(int error) {
  return ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == error;
}

// A test program asks itself to run refused: it starts itself again with this variable naming the error.
constexpr const char* kRefusePidfdVariable = "KAVEX_TEST_REFUSE_PIDFD";
// How such a program ends when the filter cannot be installed, or does not take.
constexpr int kNoSandboxHere = 77;
constexpr int kFilterDidNotTake = 78;

// For a constructor of the test program, so the filter is there before any thread: does nothing unless the
// variable is set.
inline void refusePidfdWhenAsked() {
  const char* error = std::getenv(kRefusePidfdVariable);  // NOLINT(concurrency-mt-unsafe): before any thread
  if (error == nullptr) return;
  const int code = std::atoi(error);
  if (!refusePidfdOpen(code)) std::_Exit(kNoSandboxHere);
  if (!pidfdOpenFailsWith(code)) std::_Exit(kFilterDidNotTake);
}

}  // namespace kavex::test
