// Decode failures quote OpenZL's error context, which names source files:
// they must read relative to the dependency, not the machine that built it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/read/window_read.hpp"
#include "support/cpl_capture.hpp"
#include "support/test_files.hpp"

namespace mavo {
namespace {

TEST(DecodeErrorContext, NamesSourcesRelativeToTheDependency) {
  const mavo_test::ImageSpec image{64, 64, 64, 1, MAVO_DTYPE_UINT16};
  const auto samples = mavo_test::make_samples(image, 7);
  auto frames = mavo_test::make_frames(image, samples);
  for (size_t i = 4; i < frames[0].size(); ++i) frames[0][i] ^= 0xa5;
  const auto file = mavo_test::write_test_file(mavo_test::vsimem_path("context"), image, frames);

  std::vector<uint8_t> dst(64 * 64 * 2);
  const LayoutPlan layout = *compile_layout("b y x", 1, 1, 64, 64);
  mavo_test::CplCapture capture;
  ASSERT_FALSE(read_window(file.path.c_str(), file.header, std::vector<int>{1}, 0, 64, 0, 64,
                           layout, dst.data(), 1));
  ASSERT_EQ(capture.messages.size(), 1u);
  const std::string& text = capture.messages[0].text;
  EXPECT_EQ(text.rfind("mavo: OpenZL decode failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("openzl/src/"), std::string::npos) << text;
  for (const char* machine : {"/.cargo/", "/registry/", "openzl-sys-"})
    EXPECT_EQ(text.find(machine), std::string::npos) << text;
}

}  // namespace
}  // namespace mavo
