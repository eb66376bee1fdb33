// Channel<T>: bounded blocking sends, the capacity-0 rendezvous, closing,
// values handed between many threads exactly once, and several values sent
// at once (the cases it shares with Ring, in queue_cases.h).
#include <memory>

#include <gtest/gtest.h>

#include "common/base/channel.h"
#include "tests/common/base/queue_cases.h"

namespace qirna {
namespace {

constexpr auto kMake = [](auto type, std::size_t capacity) {
  return std::make_unique<Channel<typename decltype(type)::type>>(capacity);
};

TEST(Channel, BoundedSendBlocksWhileFull) {
  testing::SendBlocksWhileFull(kMake);
}

TEST(Channel, SendEachPutsInWhatFitsInOrder) {
  testing::SendEachPutsInWhatFitsInOrder(kMake);
}

TEST(Channel, ReceiveBlocksUntilAValueArrives) {
  testing::ReceiveBlocksUntilAValueArrives(kMake);
}

TEST(Channel, RendezvousSendCompletesOnlyOnceReceived) {
  testing::RendezvousSendCompletesOnlyOnceReceived(kMake);
}

TEST(Channel, RendezvousSendersWaitTheirTurn) {
  testing::RendezvousSendersWaitTheirTurn(kMake);
}

TEST(Channel, CloseWakesWaitersAndDrains) {
  testing::CloseWakesWaitersAndDrains(kMake);
}

TEST(Channel, EveryValueIsReceivedExactlyOnce) {
  testing::EveryValueIsReceivedExactlyOnce(kMake);
}

}  // namespace
}  // namespace qirna
