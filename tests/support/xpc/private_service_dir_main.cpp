// The main program of the XPC tests: every case serves and reaches its
// services in a scratch directory of service sockets of the program's own
// (0755, so that a listener or peer run as another user can reach its
// sockets), never in the system domain's.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "stand-ins/xpc/service_dir.h"
#include "tests/support/testing/scratch_dir.h"

namespace {

class PrivateServiceDir : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    qirna::xpc::service_dir::SetDir(dir_.Path());
  }
  void TearDown() override {
    qirna::xpc::service_dir::SetDir(std::string(qirna::xpc::service_dir::kSystemDir));
  }

 private:
  // A death test's child runs the program again: it uses its parent's.
  qirna::testing::RunScratchDir dir_{"QIRNA_XPC_TEST_SERVICE_DIR"};
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new PrivateServiceDir);
  return RUN_ALL_TESTS();
}
