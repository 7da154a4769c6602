/*
 * Runs the default file system against real folders in a temporary directory. The tests cover
 * moves that refuse an occupied target, read and write locks that exclude one another, access
 * below an opened folder that does not follow links, and the error codes that failures carry.
 * ErrorOf turns an IoException into its code, so a refusal can be compared with a std::errc value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "BatchTestSupport.h"
#include "Foundation/Errors.h"
#include "Transfer/FileSystem.h"
#include "Transfer/TransferErrors.h"
#include "support/TempFolder.h"

using namespace Merrowgate;
using namespace Merrowgate::Transfer;
using namespace Merrowgate::Testing;
namespace fs = std::filesystem;

namespace {

// Gives the empty error code when the call succeeds, so a comparison with an expected error fails
// then. Exceptions other than IoException pass through.
template <class F>
std::error_code ErrorOf(F&& call) {
    try {
        call();
    } catch (const IoException& e) {
        return e.Code();
    }
    return {};
}

} // namespace

TEST(FileSystemTests, MoveNeverReplacesAnExistingTarget) {
    TempFolder temp;
    auto fileSystem = DefaultFileSystem();
    WriteBytes(temp / "a.txt", "new");
    WriteBytes(temp / "b.txt", "old");
    fs::create_directories(temp / "dir/inner");
    fs::create_directories(temp / "taken");

    EXPECT_EQ(ErrorOf([&] { fileSystem->MoveNoReplace((temp / "a.txt").string(), (temp / "b.txt").string()); }), std::errc::file_exists);
    EXPECT_EQ(ReadBytes(temp / "b.txt"), "old");
    // The target is an empty folder, which a plain POSIX rename would replace.
    EXPECT_EQ(ErrorOf([&] { fileSystem->MoveNoReplace((temp / "dir").string(), (temp / "taken").string()); }), std::errc::file_exists);
    EXPECT_TRUE(fs::exists(temp / "dir/inner"));

    fileSystem->MoveNoReplace((temp / "a.txt").string(), (temp / "c.txt").string());
    fileSystem->MoveNoReplace((temp / "dir").string(), (temp / "moved").string());
    EXPECT_EQ(ReadBytes(temp / "c.txt"), "new");
    EXPECT_TRUE(fs::exists(temp / "moved/inner"));
}

TEST(FileSystemTests, ReadAndWriteLocksConflictLikeSharingModes) {
    TempFolder temp;
    auto fileSystem = DefaultFileSystem();
    WriteBytes(temp / "f.bin", "data");
    auto folder = fileSystem->OpenFolder(temp.Path().string());
    {
        // The write lock lasts as long as this object; the block ends it so that the readers below
        // can open the file.
        auto writer = folder->OpenWrite("f.bin");
        const auto code = ErrorOf([&] { fileSystem->OpenRead((temp / "f.bin").string(), {}); });
        EXPECT_EQ(code, std::errc::resource_unavailable_try_again);
        EXPECT_TRUE(IsLockedErrorCode(code));
    }
    auto reader = fileSystem->OpenRead((temp / "f.bin").string(), {});
    auto second = fileSystem->OpenRead((temp / "f.bin").string(), {}); // readers share
    // Both readers are still open here, which is enough to keep a writer out.
    EXPECT_EQ(ErrorOf([&] { folder->OpenWrite("f.bin"); }), std::errc::resource_unavailable_try_again);
}

TEST(FileSystemTests, NothingBelowAFolderIsReachedThroughALink) {
    TempFolder temp;
    auto fileSystem = DefaultFileSystem();
    fs::create_directories(temp / "root");
    fs::create_directories(temp / "outside");
    fs::create_directory_symlink(temp / "outside", temp / "root/link");
    ::mkfifo((temp / "root/pipe").c_str(), 0600);
    auto folder = fileSystem->OpenFolder((temp / "root").string());

    // The link is refused as an inner step of the path; the later check that the outside folder is
    // empty shows that nothing was created behind it.
    EXPECT_EQ(ErrorOf([&] { folder->CreateFolders("link/sub"); }), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(ErrorOf([&] { folder->OpenWrite("link/file"); }), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(ErrorOf([&] { folder->OpenWrite("../escape"); }), std::errc::invalid_argument);
    EXPECT_NE(ErrorOf([&] { folder->OpenWrite("pipe"); }), std::error_code()); // a FIFO is refused, without blocking
    EXPECT_TRUE(fs::is_empty(temp / "outside"));
    EXPECT_EQ(folder->GetStatus("link").Kind, FileKind::Other);
    EXPECT_EQ(folder->GetStatus("missing/x").Kind, FileKind::Missing);

    folder->CreateFolders("a/b/c");
    auto file = folder->OpenWrite("a/b/c/new.txt");
    // Writing three bytes at offset 2 extends the new file to 5; the count 3 leaves out the
    // literal's terminator.
    file->WriteAt(std::as_bytes(std::span("xyz", 3)), 2);
    file->Close();
    const auto status = folder->GetStatus("a/b/c/new.txt");
    EXPECT_EQ(status.Kind, FileKind::File);
    EXPECT_EQ(status.Length, 5);
}

TEST(FileSystemTests, ErrorsCarryTheirCodes) {
    TempFolder temp;
    auto fileSystem = DefaultFileSystem();
    EXPECT_EQ(ErrorOf([&] { fileSystem->OpenRead((temp / "missing").string(), {}); }), std::errc::no_such_file_or_directory);
    EXPECT_EQ(fileSystem->GetStatus((temp / "missing").string()).Kind, FileKind::Missing);
    // EACCES has an exception type of its own, while ENOSPC arrives as an IoException with its
    // code.
    EXPECT_THROW(ThrowFileError(EACCES, "/x"), AccessDeniedException);
    EXPECT_EQ(ErrorOf([] { ThrowFileError(ENOSPC, "/x"); }), std::errc::no_space_on_device);
}
