// The file system as the program's own file chooser and the pickers see it: the folder a picker opens in,
// and what a path typed into the chooser's path bar names.
#include <QDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <fstream>

#include "ViewModels/LocalFolders.h"
#include "support/TempFolder.h"

namespace Merrowgate::Gui::Testing {
namespace {

namespace fs = std::filesystem;

// A home folder of the test's own for the length of a test ($HOME is what Qt reads).
class LocalFoldersTest : public testing::Test {
protected:
    // Builds home/Pictures and work/notes.txt below the temporary folder, then points HOME at the
    // new home. The tests use these exact names.
    void SetUp() override {
        // The environment belongs to the whole process, so the old value is kept for TearDown to
        // put back.
        savedHome_ = qgetenv("HOME");
        fs::create_directories(temp_ / "home" / "Pictures");
        fs::create_directories(temp_ / "work");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // a test looks at it.
        std::ofstream(temp_ / "work" / "notes.txt") << "notes";
        qputenv("HOME", QByteArray::fromStdString((temp_ / "home").string()));
        // The working folder is somewhere else than home: a picker must not open there.
        ASSERT_NE(QDir::currentPath().toStdString(), (temp_ / "home").string());
    }
    // GoogleTest calls this even when an assertion in SetUp fails, so the changed HOME does not
    // reach later tests.
    void TearDown() override { qputenv("HOME", savedHome_); }

    // Expected values are whole URLs and are compared exactly, so a slash left at the end of a
    // result would count as a difference.
    QUrl Url(const fs::path& path) const { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

    Merrowgate::Testing::TempFolder temp_;
    QByteArray savedHome_;
};

TEST_F(LocalFoldersTest, APickerOpensInTheGivenFolderElseHome) {
    struct Row {
        const char* name;
        std::string given;
        fs::path opens;
    };
    // Only the absolute path of an existing folder is taken. A missing folder, a file and a
    // relative name all fall back to home: "work" exists in the temporary folder but is not looked
    // up there. A trailing slash is accepted and does not appear in the result.
    const std::vector<Row> rows = {
        {"none", "", temp_ / "home"},
        {"existing", (temp_ / "work").string(), temp_ / "work"},
        {"existingWithTrailingSlash", (temp_ / "work").string() + "/", temp_ / "work"},
        {"missing", (temp_ / "gone").string(), temp_ / "home"},
        {"aFile", (temp_ / "work" / "notes.txt").string(), temp_ / "home"},
        {"relative", "work", temp_ / "home"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LocalFolders::StartFolder(QString::fromStdString(row.given)), Url(row.opens));
    }
}

TEST_F(LocalFoldersTest, ATypedPathNamesAFileOrFolderOrNothing) {
    struct Row {
        const char* name;
        QString typed;
        fs::path names; // empty: nothing
        bool folder;
    };
    // Relative entries are resolved against this folder, not the working folder of the process:
    // "notes.txt" gives work/notes.txt, and ".." gives the temporary folder itself.
    const QUrl base = Url(temp_ / "work");
    const std::vector<Row> rows = {
        {"absoluteFile", QString::fromStdString((temp_ / "work" / "notes.txt").string()), temp_ / "work" / "notes.txt", false},
        {"absoluteFolder", QString::fromStdString((temp_ / "home").string()), temp_ / "home", true},
        {"relativeToTheShownFolder", QStringLiteral("notes.txt"), temp_ / "work" / "notes.txt", false},
        {"parentOfTheShownFolder", QStringLiteral(".."), temp_.Path(), true},
        {"home", QStringLiteral("~"), temp_ / "home", true},
        {"underHome", QStringLiteral("~/Pictures"), temp_ / "home" / "Pictures", true},
        {"surroundingSpaces", QStringLiteral("  notes.txt "), temp_ / "work" / "notes.txt", false},
        {"fileUrl", Url(temp_ / "work" / "notes.txt").toString(), temp_ / "work" / "notes.txt", false},
        {"missing", QStringLiteral("no such file"), {}, false},
        {"empty", QString(), {}, false},
    };
    const LocalFolders folders;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QUrl named = folders.resolve(row.typed, base);
        EXPECT_EQ(named, row.names.empty() ? QUrl() : Url(row.names));
        // For the missing and empty rows this passes an empty URL, which must not count as a
        // folder.
        EXPECT_EQ(folders.isFolder(named), row.folder);
    }
}

TEST_F(LocalFoldersTest, UpFromAFolderIsTheFolderHoldingIt) {
    const LocalFolders folders;
    EXPECT_EQ(folders.parentFolder(Url(temp_ / "work")), Url(temp_.Path()));
    // The slash must not count as an empty last part: the parent of work/ is the temporary folder,
    // not work.
    EXPECT_EQ(folders.parentFolder(QUrl::fromLocalFile(QString::fromStdString((temp_ / "work").string() + "/"))),
              Url(temp_.Path()));
    // The root has no parent, and a URL that is not a local file has none here either, although
    // its path has several parts. Both give an empty URL.
    EXPECT_EQ(folders.parentFolder(QUrl::fromLocalFile(QStringLiteral("/"))), QUrl());
    EXPECT_EQ(folders.parentFolder(QUrl(QStringLiteral("https://example.com/a/b"))), QUrl());
}

} // namespace
} // namespace Merrowgate::Gui::Testing
