// The directory of service sockets: which names have a path there, the
// checks before a program serves in it, the names' locks, and what a
// listener does with what it finds at its name's path. Each case works in a
// directory of its own below the program's (tests/support/xpc).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "stand-ins/xpc/endpoint.h"
#include "stand-ins/xpc/service_dir.h"

namespace qirna::xpc {
namespace {

namespace fs = std::filesystem;

class ServiceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = service_dir::Dir();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = parent_ + "/" + name;
    service_dir::SetDir(dir_);
  }
  void TearDown() override {
    service_dir::SetDir(parent_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string parent_;
  std::string dir_;
};

struct NameCase {
  const char* name;
  std::string service;
};

// Test names show the case's name, not its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

class InvalidName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InvalidName, HasNoPathAndCannotBeServedOrLocked) {
  const std::string& name = GetParam().service;
  EXPECT_FALSE(service_dir::SocketPath(name));
  EXPECT_FALSE(endpoint::Connect(name));
  EXPECT_FALSE(endpoint::Listen(name));
  EXPECT_FALSE(service_dir::LockService(name, "test"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, InvalidName,
    ::testing::Values(NameCase{"Empty", ""}, NameCase{"Dot", "."}, NameCase{"DotDot", ".."},
                      NameCase{"Hidden", ".com.qirna.VPN.Helper"},
                      NameCase{"Slash", "../../tmp/elsewhere"},
                      NameCase{"Nul", std::string("com.qirna\0x", 11)},
                      NameCase{"TooLong", std::string(sizeof(sockaddr_un::sun_path), 'n')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceDir, SocketPathIsTheNameInTheDirectory) {
  EXPECT_EQ(service_dir::SocketPath("com.qirna.VPN.Helper"), dir_ + "/com.qirna.VPN.Helper");
}

// Made when missing, every user able to reach the sockets in it whatever
// the umask; the lock file is this user's alone and goes with the lock.
TEST_F(ServiceDir, LockMakesTheDirectoryAndIsExclusive) {
  const mode_t umask = ::umask(077);
  auto lock = service_dir::LockService("svc", "test");
  ::umask(umask);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE(*lock);
  struct stat dir {};
  ASSERT_EQ(::lstat(dir_.c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  const std::string file = dir_ + "/.svc.test.lock";
  EXPECT_EQ((*lock)->Path(), file);
  struct stat held {};
  ASSERT_EQ(::lstat(file.c_str(), &held), 0);
  EXPECT_EQ(held.st_mode & 07777, 0600u);

  // Held: by another object of this process too.
  auto again = service_dir::LockService("svc", "test");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto other = service_dir::LockService("svc", "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other) << "another purpose is another lock";

  lock->reset();
  EXPECT_FALSE(fs::exists(file));
  auto after = service_dir::LockService("svc", "test");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after);
}

// What someone other than this user could have made or changed.
struct PlantedCase {
  const char* name;
  mode_t mode;  // of a directory of this user's; 0: a link to one
  const char* error;
};

// Test names show the case's name, not its bytes.
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedDir : public ServiceDir, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedDir, IsRefusedForServing) {
  const PlantedCase& c = GetParam();
  if (c.mode == 0) {
    fs::create_directory(dir_ + ".real");
    fs::create_directory_symlink(dir_ + ".real", dir_);
  } else {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
  }
  auto lock = service_dir::LockService("svc", "test");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Message().starts_with("service directory " + dir_ + c.error))
      << lock.error().Message();
  EXPECT_FALSE(endpoint::Listen("svc"));
  if (c.mode == 0) {
    EXPECT_TRUE(fs::is_empty(dir_ + ".real")) << "nothing was made through the link";
    fs::remove_all(dir_ + ".real");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlantedDir,
    ::testing::Values(PlantedCase{"Link", 0, " is a symbolic link"},
                      PlantedCase{"WritableByGroup", 0775, " is not this user's alone (owner "},
                      PlantedCase{"WritableByOthers", 0757, " is not this user's alone (owner "},
                      PlantedCase{"Sticky", 01777, " is not this user's alone (owner "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceDir, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  auto lock = service_dir::LockService("svc", "test");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message(),
            "service directory " + dir_ +
                " is not this user's alone (owner 65534, mode 0755): user 0 serves only in a "
                "directory of its own that nobody else may write to");
}

// A socket at the name whose listener has gone (its lock free) is replaced;
// anything else there is left alone and the name not served.
TEST_F(ServiceDir, ListenerReplacesAStaleSocketButNothingElse) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  const std::string path = dir_ + "/svc";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  {
    auto listening = endpoint::Listen("svc");
    ASSERT_TRUE(listening) << listening.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "every user may connect";
    auto second = endpoint::Listen("svc");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "service svc is served by another listener");
    auto client = endpoint::Connect("svc");
    ASSERT_TRUE(client) << client.error().Message();
    ::close(*client);
    ::close(listening->fd);
  }  // its lock goes

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  auto not_socket = endpoint::Listen("svc");
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().Message(), path + " is not a socket");
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace qirna::xpc
