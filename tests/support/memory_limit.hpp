// Bounded-memory checks: a hostile input that makes the library allocate far
// more than the file holds fails the test instead of swapping the machine.
#pragma once

#include <cstdint>
#include <functional>

namespace mavo_test {

// Runs body in a forked child whose address space may grow by at most
// budget_bytes beyond what it already maps; returns body's return value
// as the child's exit code, or -1 when the child died from a signal.
//
// The child also dies after 30 s of wall-clock time, so a regression cannot
// hang the test. body should return 0..255 and keep to the calling thread:
// the child holds no copies of the parent's threads (a process-wide worker
// pool started before the fork does not run there). An exception escaping
// body kills the child; a sanitizer allocator refused at the limit ends it
// with the sanitizer's exit code (1 for ASan, 66 for TSan) or aborts, so
// only 0 should count as success. gtest assertions inside body are not seen
// by the parent: return a code.
int run_with_memory_budget(uint64_t budget_bytes, const std::function<int()>& body);

}  // namespace mavo_test
