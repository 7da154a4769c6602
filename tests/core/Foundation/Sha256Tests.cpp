/*
 * Checks the hash class against well-known SHA-256 digests, and checks that one-shot hashing,
 * byte-by-byte updates and hashing a file on disk give the same answer for the same bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Foundation/Errors.h"
#include "Foundation/Sha256.h"
#include "support/TempFolder.h"

using namespace Merrowgate;

TEST(Sha256Tests, KnownDigestsWholeAndInPieces) {
    struct Case {
        const char* Name;
        std::string Text;
        const char* Hex;
    };
    // The last text is 56 bytes long. Padding adds one marker byte and an 8-byte length, which
    // makes 65, so the padding spills into a second 64-byte block.
    const Case cases[] = {
        {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Sha256::Hex(c.Text), c.Hex);
        Sha256 pieces;
        for (char ch : c.Text) pieces.Update(std::string_view(&ch, 1));
        EXPECT_EQ(pieces.FinalHex(), c.Hex);
        // After Final the object hashes afresh.
        pieces.Update(c.Text);
        EXPECT_EQ(pieces.FinalHex(), c.Hex);
    }
}

TEST(Sha256Tests, FileLargerThanOneBlockMatchesTheTextHash) {
    Testing::TempFolder folder;
    const auto path = folder.Path() / "data.bin";
    std::string contents;
    // Stops at the first length of at least 3145745 bytes. The running numbers keep the text from
    // repeating, so a chunk skipped or read twice changes the hash.
    for (int i = 0; contents.size() < (3u << 20) + 17; ++i) contents += std::to_string(i) + ',';
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before FileHex reads it.
    std::ofstream(path, std::ios::binary) << contents;
    EXPECT_EQ(Sha256::FileHex(path), Sha256::Hex(contents));
    EXPECT_THROW(Sha256::FileHex(folder.Path() / "missing.bin"), IoException);
}
