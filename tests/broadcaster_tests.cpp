#include <gtest/gtest.h>
#include "support/TestModule.h"
TEST(Smoke, Nothing) {}
