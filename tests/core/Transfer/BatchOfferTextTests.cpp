// How large one batch may be: a batch whose file list does not fit into one control frame is refused
// before it is offered, with a message that says how many files it holds and the limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Foundation/Errors.h"
#include "Transfer/BatchOfferText.h"
#include "Transfer/ControlCommand.h"
#include "Transfer/VirtualBatchMap.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;

namespace {

// Files of length 0 whose names are the counter padded with the filler (repetitive: compresses well) or
// random hexadecimal digits (compresses about two to one).
VirtualBatchMap MapOf(std::size_t files, std::size_t nameLength, bool random) {
    std::mt19937 generator(7);
    std::vector<MappedFile> entries;
    entries.reserve(files);
    char number[16];
    for (std::size_t i = 0; i < files; ++i) {
        std::snprintf(number, sizeof number, "%09d", static_cast<int>(i));
        std::string name = std::string("d/") + number + "-";
        while (name.size() < nameLength) name += random ? "0123456789abcdef"[generator() % 16] : 'x';
        MappedFile file;
        file.RelativePath = std::move(name);
        entries.push_back(std::move(file));
    }
    return VirtualBatchMap(std::string(64, 'b'), std::move(entries), 0);
}

std::string RefusalOf(const VirtualBatchMap& map) {
    try {
        BuildCheckedBatchOffer(map);
    } catch (const InvalidOperationException& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(BatchOfferTextTests, ABatchThatFitsIsOfferedWhole) {
    const auto map = MapOf(3, 20, false);
    const auto offer = BuildCheckedBatchOffer(map);
    EXPECT_EQ(offer.rfind("BATCH_OFFER:{", 0), 0u);
    EXPECT_NE(offer.find("d/000000002-"), std::string::npos);
}

TEST(BatchOfferTextTests, AListOverTheTextLimitIsRefusedWithCountAndLimit) {
    const auto refusal = RefusalOf(MapOf(100'000, 700, false)); // about 80 MiB of text
    EXPECT_NE(refusal.find("This batch holds 100,000 files; their list takes "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(" MiB, more than the 64 MiB one batch may take. Send the files in smaller batches."), std::string::npos)
        << refusal;
}

TEST(BatchOfferTextTests, AListThatCompressesPoorlyIsRefusedByItsCompressedSize) {
    const auto refusal = RefusalOf(MapOf(100'000, 480, true)); // about 58 MiB of text, over 20 MiB compressed
    EXPECT_NE(refusal.find("This batch holds 100,000 files; their list takes "), std::string::npos) << refusal;
    EXPECT_NE(refusal.find(" MiB compressed, more than the 16 MiB compressed one batch may take."), std::string::npos) << refusal;
}
