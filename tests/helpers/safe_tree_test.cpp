// Opens below a directory descriptor that never pass a symbolic link.
#include "helpers/common/safe_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

using namespace orvexhelper;

// Builds a tree with a plain file, a fifo and two symbolic links leading outside it, then opens
// paths relative to a descriptor of its root. The plain file opens, everything else is refused,
// and directories are made only where no link or file stands in the way.
TEST(HelperSafeTree, NothingThroughALinkAndNoSpecialFile) {
    orvextest::TempDir dir, outside;
    outside.write("secret", "secret");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    dir.write("sub/file", "bytes");
    ASSERT_EQ(0, symlink(outside.path().c_str(), (dir / "linkdir").c_str()));
    ASSERT_EQ(0, symlink((outside / "secret").c_str(), (dir / "sub/linkfile").c_str()));
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    int root = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);

    int fd = openFileBelow(root, "sub/file");
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    EXPECT_EQ(5, read(fd, buffer, sizeof buffer));
    close(fd);
    for (const char* refused : {"linkdir/secret", "sub/linkfile", "fifo", "sub", "absent"}) {
        SCOPED_TRACE(refused);
        fd = openFileBelow(root, refused);
        EXPECT_LT(fd, 0);
        // An open that wrongly succeeded is closed, so the loop can go on to the other names.
        if (fd >= 0) close(fd);
    }

    fd = openDirectoryBelow(root, "new/deeper", true);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat((dir / "new/deeper").c_str(), &st));
    EXPECT_LT(openDirectoryBelow(root, "linkdir/made", true), 0);
    // A refusal alone proves too little: following the link would have left the directory in
    // outside.
    EXPECT_NE(0, stat((outside / "made").c_str(), &st));
    EXPECT_LT(openDirectoryBelow(root, "sub/file/x", true), 0);
    close(root);
    EXPECT_EQ("sub", parentOf("sub/file"));
    EXPECT_EQ("", parentOf("file"));
    EXPECT_EQ("file", baseOf("sub/file"));
}
