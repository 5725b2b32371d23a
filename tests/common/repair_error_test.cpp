#include "common/repair_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane {
namespace {

// A failure of no kind of ours is named in the sentence by its own text, which may quote
// anything: it is shown as a name is.
TEST(OperatorText, ForeignFailureIsNamedAsShown) {
  EXPECT_EQ(operatorText(std::runtime_error("bad\nname")), "发生意外错误（bad\\nname），操作未能完成。");
}

}  // namespace
}  // namespace corvane
