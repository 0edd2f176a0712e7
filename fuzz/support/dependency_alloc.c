/* The fuzz build compiles OpenZL, zstd and LZ4 with their malloc, calloc
 * and realloc renamed to these. A corrupt frame can make a dependency ask
 * for a size no file justifies; a normal build's allocator refuses it and
 * the dependency fails cleanly. Here such a request fails the same way
 * instead of tripping the fuzzer's malloc limit, which stays armed for the
 * library's own allocations, and is counted so that the target can keep
 * the input for the report. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

/* The limit the fuzz targets run under (-malloc_limit_mb=2048). */
#define MAVO_FUZZ_DEP_LIMIT ((size_t)2048 << 20)

static atomic_size_t g_refused;

size_t mavo_fuzz_take_dependency_refusals(void) { return atomic_exchange(&g_refused, 0); }

void __sanitizer_print_stack_trace(void);

static int refuse(size_t size) {
  if (size <= MAVO_FUZZ_DEP_LIMIT) return 0;
  atomic_fetch_add(&g_refused, 1);
  /* Where the dependency asked, when reviewing a kept input. */
  if (getenv("MAVO_FUZZ_DEPENDENCY_TRACE") != NULL) __sanitizer_print_stack_trace();
  return 1;
}

void* mavo_fuzz_dep_malloc(size_t size) { return refuse(size) ? NULL : malloc(size); }

void* mavo_fuzz_dep_calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return NULL;
  return refuse(n * size) ? NULL : calloc(n, size);
}

void* mavo_fuzz_dep_realloc(void* p, size_t size) { return refuse(size) ? NULL : realloc(p, size); }
