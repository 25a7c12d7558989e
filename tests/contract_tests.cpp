#include <gtest/gtest.h>
#include "support/TestModule.h"
TEST(Smoke, Loads) { EXPECT_NE(testsupport::Module().Handle(), nullptr); }
