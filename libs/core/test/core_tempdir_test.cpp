#include "core_tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path)
{
    std::ofstream(path, std::ios::binary) << "x";
}

fs::path freshDir()
{
    const std::string dir = coretest::makeTempDir((fs::temp_directory_path() / "pw-tree-").string());
    EXPECT_FALSE(dir.empty());
    return dir;
}

TEST(RemoveTree, RemovesWhatTheFolderHolds)
{
    // Files and folders below the root, relative to it; a name ending in '/'
    // is a folder.
    const std::vector<std::vector<std::string>> layouts = {
        {},
        {"a.txt"},
        {"a.txt", "b.txt", "c.bin"},
        {"sub/"},
        {"sub/", "sub/a.txt", "b.txt"},
        {"one/", "one/two/", "one/two/three/", "one/two/three/deep.txt", "one/x.txt", "other/", "other/y.txt"},
    };
    for (const auto& layout : layouts) {
        const fs::path root = freshDir();
        for (const std::string& name : layout) {
            if (name.back() == '/')
                fs::create_directory(root / name.substr(0, name.size() - 1));
            else
                writeFile(root / name);
        }
        coretest::removeTree(root);
        EXPECT_FALSE(fs::exists(root)) << layout.size() << " entries";
    }
}

TEST(RemoveTree, MissingFolderIsNothingToDo)
{
    const fs::path root = freshDir();
    coretest::removeTree(root / "not-there");
    EXPECT_TRUE(fs::exists(root));
    coretest::removeTree(root);
    EXPECT_FALSE(fs::exists(root));
}

TEST(RemoveTree, EntriesGoneBeforeTheirTurnAreSkipped)
{
    // Another process may release (and so finally remove) a listed file
    // before its turn comes: each such entry is passed over, not waited for.
    // (The folder, not empty, stays for its own turn.)
    const fs::path root = freshDir();
    for (const char* name : {"out.txt", "err.txt", "server.pem"}) writeFile(root / name);
    fs::create_directory(root / "sub");
    writeFile(root / "sub" / "inner.txt");
    int seen = 0;
    coretest::removeTree(root, [&](const fs::path& entry) {
        ++seen;
        std::error_code ec;
        fs::remove(entry, ec);
    });
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(fs::exists(root));
}

TEST(RemoveTree, LinkToAFolderGoesButNotItsTarget)
{
    const fs::path root = freshDir();
    const fs::path target = freshDir();
    writeFile(target / "keep.txt");
    std::error_code ec;
    fs::create_directory_symlink(target, root / "link", ec);
    if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
    coretest::removeTree(root);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

} // namespace
