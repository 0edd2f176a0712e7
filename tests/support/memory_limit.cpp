#include "support/memory_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mavo_test {
namespace {

// The process's mapped address space in bytes, or 0 when unknown. Reads
// /proc with plain syscalls so nothing is allocated on the way.
uint64_t mapped_bytes() noexcept {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) {
      kib = std::strtoull(line + 7, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

[[noreturn]] void run_child(uint64_t budget_bytes, const std::function<int()>& body) {
  // A sanitizer's shadow and allocator regions are already mapped here, so
  // the limit only refuses growth.
  const uint64_t now = mapped_bytes();
  if (now == 0) _exit(126);
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  const uint64_t want = now > UINT64_MAX - budget_bytes ? UINT64_MAX : now + budget_bytes;
  if (lim.rlim_max == RLIM_INFINITY || want < lim.rlim_max) lim.rlim_cur = want;
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
  alarm(30);
  const int rc = body();
  // Skip atexit handlers and static destructors that belong to the parent.
  std::fflush(nullptr);
  _exit(rc & 0xff);
}

}  // namespace

int run_with_memory_budget(uint64_t budget_bytes, const std::function<int()>& body) {
  // Buffered output would otherwise be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) run_child(budget_bytes, body);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace mavo_test
