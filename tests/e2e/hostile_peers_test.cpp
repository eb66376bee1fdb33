// End-to-end cases of the real client beside hostile peers of another user
// on the development helper's management socket (the fixture:
// tests/e2e/fixture.h). The password is the one the helper hands every
// local user in its start answer.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/fixture.h"
#include "tests/support/testing/peer_as.h"
#include "tests/support/testing/raw_connection.h"

namespace qirna::e2e {
namespace {

using testing::Hold;
using testing::PeerAs;
using testing::RawConnection;
using testing::Report;

constexpr uid_t kNobody = 65534;

// A user who opens sixteen connections, authenticates what it can and holds
// eight Polls it never reads, before the client starts: the client still
// gets in, sees its Connect's events as notifications and its label, and
// quits through the forced disconnect and the Shutdown it waits for.
TEST_F(EndToEnd, ClientGetsInAndGetsItsEventsBesideAnotherUsersSquatter) {
  const std::string path = MakeCompleteProfile("complete.qirnaprofile");

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  PeerAs squatter(kNobody, [](int report) {
    std::vector<std::unique_ptr<RawConnection>> held;
    int admitted = 0;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::make_unique<RawConnection>(kSocket));
      if (held.back()->Authenticate(kManagementPassword)) ++admitted;
    }
    if (admitted > 0) {
      for (int id = 101; id <= 108; ++id) {
        held.front()->Send(fmt::format(
            R"({{"method":"VPNServiceProxy.Poll","params":[{{"timeout":60000}}],"id":{}}})"
            "\n",
            id));
      }
    }
    Report(report, fmt::format("{} admitted", admitted));
    Hold();
  });
  const auto admitted = squatter.Next();
  ASSERT_TRUE(admitted) << helper.Log();
  EXPECT_EQ(*admitted, "4 admitted") << "one user holds no more than four places";
  ASSERT_TRUE(Eventually(
      [&] { return helper.Log().find("request 108: VPNServiceProxy.Poll") != std::string::npos; },
      10s))
      << helper.Log();

  Client& client = StartClient();
  ASSERT_TRUE(WaitForStatusItem()) << "no status item";
  EXPECT_EQ(IndexOfPrefix(client.Messages(), std::string(kProduct) + " start error: "),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ImportThroughTheDialogs(client.Process().Pid(), path, {}));
  EXPECT_THAT(WaitForNotified(0, 1), ElementsAre("Profile successfully imported"));

  const std::size_t from = NotificationCount();
  ASSERT_NO_FATAL_FAILURE(Click("Connect"));
  EXPECT_THAT(WaitForNotified(from, 2),
              ElementsAre("Establishing VPN connection...", "VPN is now connected"));
  EXPECT_TRUE(WaitForLabel("Disconnect"));

  ASSERT_NO_FATAL_FAILURE(Click("Quit"));
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_NE(IndexOfPrefix(client.Messages(), "client event: VPNStatusEvent[Status=Shutdown "),
            std::string::npos);
}

}  // namespace
}  // namespace qirna::e2e
