#include <gtest/gtest.h>

#include "base/stack.h"

namespace brellox {
namespace {

TEST(StackTraceWin32, NamesTheModuleOfEachFrame) {
  std::string trace = StackTrace();
  // The caller's frame first: this program, at some offset.
  EXPECT_TRUE(trace.starts_with("brellox_base_test.exe+0x")) << trace;
  EXPECT_NE(trace.find("\n"), std::string::npos);
}

}  // namespace
}  // namespace brellox
