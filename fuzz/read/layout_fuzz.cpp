// Layout pattern compilation: four extents and a pattern text. A compiled
// plan must address every sample of the read exactly once, and the C
// function must agree with the core.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/capi/mavo.h"
#include "core/read/layout.hpp"
#include "support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mavo_fuzz::Input in(data, size);
  std::array<int64_t, 4> ext{};
  for (int64_t& e : ext) e = in.take<int64_t>();
  const auto text = in.rest();
  const std::string pattern(text.begin(), text.end());

  auto plan = mavo::compile_layout(pattern, ext[0], ext[1], ext[2], ext[3]);
  mavo_layout c{};
  const int status = mavo_compile_layout(pattern.c_str(), ext[0], ext[1], ext[2], ext[3], &c);
  // The C text stops at a NUL, so it may see a shorter pattern.
  const bool same_text = pattern.find('\0') == std::string::npos;
  if (!plan) {
    if (plan.error().empty()) mavo_fuzz::fail("empty error text");
    if (same_text && status != MAVO_ERR_ARGUMENT) mavo_fuzz::fail("C accepts a refused pattern");
    return 0;
  }
  if (same_text) {
    if (status != MAVO_OK || c.ndim != int32_t(plan->shape.size())) mavo_fuzz::fail("C layout");
    for (int i = 0; i < 4; ++i) {
      if (c.strides[i] != plan->strides[i]) mavo_fuzz::fail("C strides");
    }
  }
  if (plan->shape.empty() || plan->shape.size() > 4) mavo_fuzz::fail("shape size");

  // Axes with a stride, from the fastest: each stride is the span of the
  // faster ones, so the addresses form one dense block. An axis of extent 1
  // shares its stride with the next faster one.
  std::array<int, 4> axes{0, 1, 2, 3};
  std::sort(axes.begin(), axes.end(), [&](int a, int b) {
    if (plan->strides[a] != plan->strides[b]) return plan->strides[a] < plan->strides[b];
    return (ext[a] == 1) > (ext[b] == 1);
  });
  int64_t span = 1;
  for (int a : axes) {
    const int64_t s = plan->strides[a];
    if (s == 0) {
      if (a != mavo::k_axis_n || ext[a] != 1) mavo_fuzz::fail("axis left out");
      continue;
    }
    if (s != span) mavo_fuzz::fail("strides not dense");
    if (__builtin_mul_overflow(span, ext[a], &span)) mavo_fuzz::fail("size overflow passed");
  }
  int64_t shape_total = 1;
  for (int64_t e : plan->shape) {
    if (e < 1 || __builtin_mul_overflow(shape_total, e, &shape_total)) mavo_fuzz::fail("shape");
  }
  if (shape_total != span) mavo_fuzz::fail("shape and strides disagree");
  return 0;
}
