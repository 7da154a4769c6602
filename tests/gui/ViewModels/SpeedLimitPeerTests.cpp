// The speed-limits window's save reaches a running transfer: two real peers over loopback QUIC, the
// sending one held by the view model as the session's peer (through the production peer adapter).
#include <gtest/gtest.h>

#include "Adapters/CoreConnectionAdapters.h"
#include "core/Transfer/QuicPeerTestSupport.h"
#include "support/AccountSettingsTestSupport.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui::Testing {
namespace {

using Merrowgate::Testing::AcceptInto;
using Merrowgate::Testing::HasProgress;
using Merrowgate::Testing::Offer;
using Merrowgate::Testing::PeerPair;
using Merrowgate::Testing::PeerWatch;
using Merrowgate::Testing::TempFolder;
using Merrowgate::Testing::WriteFile;

constexpr std::int64_t MiB = 1024 * 1024;

// 24 MiB at half a megabyte per second would take 48 s; lifted after the first chunk, the batch ends after
// the chunk in flight (its wait is at most 2 s) with the rest at full speed.
TEST(SpeedLimitPeerTests, LimitsSavedInTheWindowReachTheRunningTransferFromTheNextChunk) {
    TempFolder source;
    TempFolder save;
    WriteFile(source / "big.bin", 24 * MiB);

    // The harness first: the peers' threads end before its context, on which the view model started operations
    // that complete on those threads.
    ViewModelHarness h;
    PeerPair pair;
    PeerWatch senderWatch(pair.Dialer);
    PeerWatch receiverWatch(pair.Listener);
    receiverWatch.AutoDecide(AcceptInto(save.Path()));

    auto vm = CreatePeerHoldingViewModel(h);
    ASSERT_TRUE(vm->TryFire(AppTrigger::EnterRoom));
    vm->HoldPeer(WrapPeer(pair.Dialer, Connection::Role::Client));

    ScopedDefaultLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
    vm->SetIsUploadLimitEnabled(true);
    vm->SetUploadLimitValueText(QStringLiteral("0.5"));
    vm->SaveSpeedLimitsCommand()->Execute();
    ASSERT_EQ(pair.Dialer->UploadLimit.Get(), MiB / 2);

    Offer(pair, *pair.Dialer, {(source / "big.bin").string()});
    ASSERT_TRUE(receiverWatch.WaitFor([&] { return HasProgress(receiverWatch); }));

    // The window again: upload limit off.
    vm->SetIsUploadLimitEnabled(false);
    vm->SaveSpeedLimitsCommand()->Execute();
    EXPECT_EQ(pair.Dialer->UploadLimit.Get(), std::nullopt);
    EXPECT_EQ(pair.Outcome(*pair.Dialer, std::chrono::seconds(20)), Transfer::FileTransferStatus::Completed);
    EXPECT_EQ(pair.Outcome(*pair.Listener, std::chrono::seconds(20)), Transfer::FileTransferStatus::Completed);
    EXPECT_EQ(Merrowgate::Testing::Sha256File((save / "big.bin").string()),
              Merrowgate::Testing::Sha256File((source / "big.bin").string()));
    vm.reset();
}

} // namespace
} // namespace Merrowgate::Gui::Testing
