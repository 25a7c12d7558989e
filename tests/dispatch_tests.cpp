#include <gtest/gtest.h>
#include "support/TestModule.h"

TEST(Placeholder, Builds) {}
