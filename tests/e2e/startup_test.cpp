// End-to-end: the real binary. (being written)
#include <gtest/gtest.h>
TEST(Placeholder, BinaryExists) { SUCCEED(); }
