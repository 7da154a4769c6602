/*
 * Runs one table of QUIC exceptions through three predicates and compares each answer with the
 * flags in the row. A row sets the error kind, the application code and the last constructor flag,
 * so neighbouring rows show which of these changes a verdict. The predicates overlap: one
 * exception can satisfy two of them or none, so they can't be treated as exclusive categories.
 */
#include <gtest/gtest.h>

#include "Quic/QuicErrc.h"
#include "Transfer/PeerErrorCodes.h"
#include "Transfer/QuicPeer.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using Quic::QuicErrc;
using Quic::QuicException;

// The QUIC layer reports kinds and numbers only; the peer session reads the numbers: who left the room,
// which stream stops are on purpose.
TEST(PeerErrorCodesTests, FailuresAreReadFromTheirApplicationCodes) {
    struct Case {
        const char* name;
        QuicException error;
        bool peerLeft;    // PeerErrorCodes::IsPeerLeft
        bool roomExit;    // QuicPeer::IsRoomExitAbort
        bool cleanStop;   // QuicPeer::IsCleanStreamStop
    };
    // IsPeerLeft pairs code with kind: 18 counts on StreamAborted and 4608 on ConnectionClosed.
    // With the codes swapped it turns false, while IsRoomExitAbort still accepts either. On
    // StreamAborted, 10, 16 and 17 are clean stops but 3 is not; OperationAborted is clean with 18
    // and also with no code given.
    const Case cases[] = {
        {"PeerAbortsWithLeaveRoom", QuicException(QuicErrc::StreamAborted, "", 18, true), true, true, false},
        {"PeerClosesWithLeaveRoom", QuicException(QuicErrc::ConnectionClosed, "", 4608, true), true, true, false},
        {"PeerAbortsWithTheConnectionsCode", QuicException(QuicErrc::StreamAborted, "", 4608, true), false, true, false},
        {"PeerClosesWithTheStreamsCode", QuicException(QuicErrc::ConnectionClosed, "", 18, true), false, true, false},
        {"HandshakeAbandonedWithLeaveRoom", QuicException(QuicErrc::HandshakeCancelled, "", 4608, true), false, true, false},
        {"OwnLeaveRoomAbort", QuicException(QuicErrc::OperationAborted, "", 18, false), false, true, true},
        {"PeerPauses", QuicException(QuicErrc::StreamAborted, "", 16, true), false, false, true},
        {"PeerCancels", QuicException(QuicErrc::StreamAborted, "", 17, true), false, false, true},
        {"PeerReleasesStream", QuicException(QuicErrc::StreamAborted, "", 10, true), false, false, true},
        {"PeerAbortsWithAnotherCode", QuicException(QuicErrc::StreamAborted, "", 3, true), false, false, false},
        {"PeerReleasesConnection", QuicException(QuicErrc::ConnectionClosed, "", 11, true), false, false, false},
        {"OwnTeardown", QuicException(QuicErrc::OperationAborted, ""), false, false, true},
        {"IdleTimeout", QuicException(QuicErrc::IdleTimeout, ""), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PeerErrorCodes::IsPeerLeft(c.error), c.peerLeft);
        EXPECT_EQ(QuicPeer::IsRoomExitAbort(c.error), c.roomExit);
        EXPECT_EQ(QuicPeer::IsCleanStreamStop(c.error), c.cleanStop);
    }
}
