// The tool's file operations with the as-real-user flag: run in a child whose
// real user is nobody while its effective user is root.
#include "general/runtime/sys_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "general/runtime/sys_process.h"
#include "tests/general/runtime/child_run.h"
#include "support/temp_dir.h"

namespace {

// The customary number of the unprivileged user on Linux.
const uid_t Nobody = 65534;

std::string text(const char* error) { return error ? error : "(null)"; }

TEST(SysFileRealUser, FlaggedOperationsRunAsTheRealUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set a different real user";
    orvextest::TempDir dir;
    // Everyone must be able to pass through the directory. Otherwise the real user would be
    // refused here already, and the modes set below would prove nothing.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string secret = dir.write("secret", "root only");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string closed = dir / "closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    std::string inside = dir.write("closed/inside", "x");
    const std::string denied = strerror(EACCES);

    ChildResult child = runInChild([&] {
        // Real user nobody, effective and saved user root. The saved id is what lets an operation
        // give up root and take it back afterwards.
        if (setresuid(Nobody, 0, 0) != 0) _exit(9);
        std::string problems;
        // Failures are collected instead of asserted, because an assertion in the child would not
        // reach the test. The second condition runs after every operation, so one that forgets to
        // switch back is named.
        auto check = [&](bool good, const std::string& what) {
            if (!good) problems += what + "\n";
            if (geteuid() != 0) problems += "effective user not restored after " + what + "\n";
        };
        auto refused = [&](const char* error, const std::string& path) { return text(error) == denied + "\n" + path; };

        FILE* file = nullptr;
        check(refused(sys_unix_open_file(secret.c_str(), SRead, &file, 1), secret) && !file, "open as real user");
        check(sys_unix_open_file(secret.c_str(), SRead, &file, 0) == nullptr && file, "open as effective user");
        if (file) sys_unix_close_file(file);

        // Starts at 1, so that a refused call has to store the 0 itself.
        unsigned exists = 1;
        check(refused(sys_unix_file_exists(inside.c_str(), 1, exists), inside) && exists == 0, "exists as real user");
        check(sys_unix_file_exists(inside.c_str(), 0, exists) == nullptr && exists == 1, "exists as effective user");

        std::string copy = dir / "copy";
        // The last argument chooses the user. The call after it sets just the third one and still
        // reads the root-only file.
        check(refused(sys_unix_copy_file(secret.c_str(), copy.c_str(), 0, 1), secret), "copy as real user");
        check(sys_unix_copy_file(secret.c_str(), copy.c_str(), 1, 0) == nullptr, "copy as effective user");

        std::string made = closed + "/made";
        check(refused(sys_unix_create_directory(made.c_str(), nullptr, 1), made), "mkdir as real user");
        // The refused delete and rename must leave the file in place, since the final rename as
        // the effective user needs it.
        check(refused(sys_unix_delete_file(inside.c_str(), 1), inside), "delete as real user");
        check(refused(sys_unix_rename_file(inside.c_str(), (closed + "/moved").c_str(), 1), inside),
              "rename as real user");
        check(sys_unix_rename_file(inside.c_str(), (closed + "/moved").c_str(), 0) == nullptr,
              "rename as effective user");

        // The switch by hand.
        sys_unix_do_pushuser();
        // Noted before switching back, because check itself demands that the effective user is
        // root again.
        bool switched = geteuid() == Nobody;
        sys_unix_do_popuser();
        check(switched, "push user");
        // An empty error output is the sign of success that the test looks for.
        fprintf(stderr, "%s", problems.c_str());
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
}

}  // namespace
