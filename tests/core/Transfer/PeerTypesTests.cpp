/*
 * Pins two properties of the role and peer enums: the text they produce in logs and the integers
 * behind selected enumerators. The first test renders values through Log::ToLogText and compares
 * them with literal names, including values outside the declared range. The second casts
 * enumerators to int, so a reordering that leaves the names intact still fails.
 */
#include <gtest/gtest.h>

#include "Foundation/Log.h"
#include "Connection/Role.h"
#include "Transfer/PeerTypes.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using Merrowgate::Connection::Role;

TEST(PeerTypesTests, NamesForLogs) {
    struct Case {
        std::string rendered;
        std::string_view expected;
    };
    const Case cases[] = {
        {Log::ToLogText(Role::Client), "Client"},
        {Log::ToLogText(PeerState::Disconnected), "Disconnected"},
        {Log::ToLogText(PeerState::Completed), "Completed"},
        {Log::ToLogText(PeerTrigger::OfferReceived), "OfferReceived"},
        {Log::ToLogText(PeerTrigger::Cancel), "Cancel"},
        {Log::ToLogText(FileTransferStatus::CancelledReceiverFileLocked), "CancelledReceiverFileLocked"},
        {Log::ToLogText(FileTransferStatus::Etc), "Etc"},
        {Log::ToLogText(TransferDirection::Receiving), "Receiving"},
        {Log::ToLogText(PauseInitiator::Remote), "Remote"},
        {Log::ToLogText(static_cast<PeerState>(42)), "Unknown"},
        {Log::ToLogText(static_cast<PauseInitiator>(-1)), "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected));
        EXPECT_EQ(c.rendered, c.expected);
    }
}

// Adding an enumerator ahead of a listed one shifts its number: a new state before Paused would
// make it 5 instead of 4. New values belong after the existing ones.
TEST(PeerTypesTests, NumericValuesAreFixed) {
    EXPECT_EQ(static_cast<int>(Role::Server), 0);
    EXPECT_EQ(static_cast<int>(PeerState::Paused), 4);
    EXPECT_EQ(static_cast<int>(PeerTrigger::StartTransfer), 6);
    EXPECT_EQ(static_cast<int>(FileTransferStatus::Completed), 5);
    EXPECT_EQ(static_cast<int>(FileTransferStatus::RejectedMalformed), 9);
    EXPECT_EQ(static_cast<int>(TransferDirection::Sending), 0);
    EXPECT_EQ(static_cast<int>(PauseInitiator::Local), 1);
}
