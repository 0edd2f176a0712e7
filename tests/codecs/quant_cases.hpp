// Table runners shared by the three dequantizer tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "common/quant_params.hpp"
#include "support/tolvi_encoders_joins.hpp"

namespace mavo_test {

inline uint64_t f32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t f64(double d) { return std::bit_cast<uint64_t>(d); }
inline uint64_t i64(int64_t v) { return static_cast<uint64_t>(v); }

using QuantKernel = int (*)(void* dst, const void* src, const QuantParams* params,
                            uint8_t sample_type, uint64_t count);
using QuantWidth = size_t (*)(uint8_t sample_type);

// The case's parameters; cases without an `offset` member have offset 0.
template <class Case>
QuantParams quant_params_of(const Case& c) {
  if constexpr (requires { c.offset; }) {
    return {c.flags, c.step, c.offset};
  } else {
    return {c.flags, c.step, 0.0};
  }
}

// Each case (what, sample_type, flags, step[, offset], in, out) decodes its
// elements of the sample width to exactly `out`.
template <class Case>
void expect_quant_kernel_cases(QuantKernel kernel, QuantWidth width_of,
                               const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const size_t w = width_of(c.sample_type);
    const auto in = pack_elements(c.in, w);
    std::vector<uint8_t> out(in.size(), 0xAA);
    const QuantParams p = quant_params_of(c);
    ASSERT_EQ(kernel(out.data(), in.data(), &p, c.sample_type, c.in.size()), 0) << c.what;
    EXPECT_EQ(unpack_elements(out, w), c.out) << c.what;
  }
}

// Each case (what, sample_type, flags, step[, offset]) is refused with 1 and
// nothing written; so is an absent parameter record.
template <class Case>
void expect_quant_kernel_refusals(QuantKernel kernel, const std::vector<Case>& cases) {
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xAA, sizeof out);
    const QuantParams p = quant_params_of(c);
    EXPECT_EQ(kernel(out, in, &p, c.sample_type, 1), 1) << c.what;
    for (uint8_t b : out) EXPECT_EQ(b, 0xAA) << c.what;
  }
  uint8_t out[8];
  EXPECT_EQ(kernel(out, in, nullptr, 9, 1), 1);
}

struct QuantHeaderCase {
  const char* what;
  std::vector<uint8_t> header;
  size_t width;
  bool accepted;
};

inline std::vector<uint8_t> resized(std::vector<uint8_t> h, size_t n) {
  h.resize(n);
  return h;
}

// A node of three elements of the case's width under the case's header
// decodes, or is refused by the codec itself as corruption.
inline void expect_quant_header_cases(uint32_t ctid, const char* codec_name,
                                      const std::vector<QuantHeaderCase>& cases) {
  for (const QuantHeaderCase& c : cases) {
    const TestStream in{c.width, std::vector<uint8_t>(3 * c.width, 1)};
    const auto d = decompress_tolvi(tolvi_frame(ctid, 1, fixed_node({{in}, c.header}), in));
    if (c.accepted) {
      EXPECT_EQ(d.code, ZL_ErrorCode_no_error) << c.what << ": " << d.context;
    } else {
      EXPECT_TRUE(d.rejected_by(codec_name)) << c.what << ": " << d.context;
    }
  }
}

// No elements under a valid header: success and an empty output.
inline void expect_quant_empty_stream(uint32_t ctid, size_t width,
                                      const std::vector<uint8_t>& header) {
  const TestStream in{width, {}};
  const auto d = decompress_tolvi(tolvi_frame(ctid, 1, fixed_node({{in}, header}), in));
  ASSERT_EQ(d.code, ZL_ErrorCode_no_error) << d.context;
  EXPECT_TRUE(d.out.bytes.empty());
}

}  // namespace mavo_test
