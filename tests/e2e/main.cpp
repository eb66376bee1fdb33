// The end-to-end program's entry: every file of cases links into it.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The desktop harness runs its bus objects on a thread of its own; it
  // needs the application object first.
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
