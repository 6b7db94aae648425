// Every test program runs in a home of its own, made before anything reads HOME and removed at exit.

#include <gtest/gtest.h>

#include "tests/support/TemporaryHome.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kavex::test::TemporaryHome home;
  return RUN_ALL_TESTS();
}
