// The data directory's state files: settings, the exclusive claim and the
// administrator password record, read back from real files, with real child
// processes for the claim and for kill -9 in the middle of a write.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "database/store/data_dir.h"
#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "tests/database/store/temp_data_dir.h"

using namespace OrvexdProtocol;

namespace {

// The password record is loaded into globals of the process, so they are cleared on both sides of
// a test to keep one test's password out of the next.
class DataDirFiles : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        forgetPasswordGlobals();
    }
    void TearDown() override {
        forgetPasswordGlobals();
        TempDataDir::TearDown();
    }
    // Clears the buffers, their lengths and both flags together. The reload tests call it between
    // storing and reading, so whatever matches afterwards must have come from the file.
    static void forgetPasswordGlobals() {
        std::memset(dbasepasswd, 0, sizeof dbasepasswd);
        std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
        std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
        dbasepasswdhashlen = dbasepasswdseedlen = 0;
        dbpasswdvalid = dbresetpsswd = 0;
    }

    // Writes a state file by hand through the token engine.
    void writeState(const char* name, const std::function<void()>& tokens) {
        // The order matters: the file is opened for writing, handed to the token stream, filled by
        // the callback and completed by token_close. An ASSERT that fails here ends only this
        // helper, not the test that called it.
        OrvexdProtocol::DBFILE* file = nullptr;
        ASSERT_EQ(db_fcopen_proc(path(name).c_str(), SWrite, &file, nullptr, 0), nullptr);
        db_ftoken_init(nullptr, nullptr, name, file, 0, 0);
        tokens();
        ASSERT_EQ(token_close(), nullptr);
    }
};

TEST_F(DataDirFiles, SettingsSurviveARestart) {
    settings["zeta"] = "last";
    // Angle brackets, the backslash, an empty value and line ends are all characters or cases the
    // token text has to carry without mistaking them for its own structure.
    settings["alpha"] = "first <with> \\ specials";
    settings["empty"] = "";
    settings["multi"] = "line one\nline two\r\n";
    ASSERT_EQ(db_saveSettings(), nullptr);
    EXPECT_TRUE(exists(path("server_settings.dtc")));
    EXPECT_FALSE(exists(path("server_settings.dtc.tmp")));

    // The map is copied and emptied first, so the comparison can only succeed with what was read
    // from the file.
    const auto saved = settings;
    settings.clear();
    ASSERT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings, saved);
}

// The file gives a the value "one" and later "two", with an unknown token between them. Reading
// skips the unknown token and lets the later value replace the earlier one, which leaves a = two
// and b = bee.
TEST_F(DataDirFiles, ALaterDuplicateWinsAndASaveWritesEachNameOnce) {
    writeState("server_settings.dtc", [] {
        put_token_string(0, "OptionName", "a");
        put_token_string(0, "OptionVal", "one");
        end_line();
        put_token_string(0, "Noise", "ignored");
        end_line();
        put_token_string(0, "OptionName", "a");
        put_token_string(0, "OptionVal", "two");
        end_line();
        put_token_string(0, "OptionName", "b");
        put_token_string(0, "OptionVal", "bee");
        end_line();
    });
    ASSERT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"a", "two"}, {"b", "bee"}}));
}

// The name "orphan" is followed by another name instead of a value. Reading stops there without an
// error: "kept" is taken, and "lost" is not, although its own pair is complete.
TEST_F(DataDirFiles, ANameWithoutValueEndsTheSettings) {
    writeState("server_settings.dtc", [] {
        put_token_string(0, "OptionName", "kept");
        put_token_string(0, "OptionVal", "yes");
        end_line();
        put_token_string(0, "OptionName", "orphan");
        end_line();
        put_token_string(0, "OptionName", "lost");
        put_token_string(0, "OptionVal", "no");
        end_line();
    });
    ASSERT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"kept", "yes"}}));
}

TEST_F(DataDirFiles, MissingSettingsAreNormalUnreadableOnesAreNot) {
    settings["untouched"] = "1";
    // Without a file the call succeeds and leaves the map as it was, so the entry set above
    // survives.
    EXPECT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings.size(), 1u);
    // A directory under the file's name exists but cannot be read as a file. Unlike permission
    // bits, this also works when the tests run as root.
    ASSERT_EQ(mkdir(path("server_settings.dtc").c_str(), 0700), 0);
    EXPECT_NE(db_readSettings(), nullptr);
}

// A settings file cut anywhere, plain or compressed, never reads as wrong
// values: it answers an error, or options that were in the file with their
// values. A cut inside a name or value, or right after a name, is an error.
TEST_F(DataDirFiles, ACutSettingsFileNeverGivesWrongValues) {
    const std::map<std::string, std::string> full = {{"alpha", "one"}, {"beta", "two words"}};
    for (int level : {0, 1}) {
        SCOPED_TRACE(level ? "compressed" : "plain");
        settings = full;
        // The compression level outlives the save, so it is set to 1 again before the result is
        // checked; a failed ASSERT then cannot leave later tests writing plain files.
        token_set_compression(level);
        const char* saved = db_saveSettings();
        token_set_compression(1);
        ASSERT_EQ(saved, nullptr);
        const std::string whole = readBytes(path("server_settings.dtc"));
        // Tries each proper prefix, from the empty file up to one byte short of the whole.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            writeBytes(path("server_settings.dtc"), whole.substr(0, cut));
            settings.clear();
            // An error is an acceptable answer for a cut file. When the read succeeds, options may
            // be missing, but those present must have their full values; at() throws for a name
            // that was never saved, which also fails the test.
            if (db_readSettings() != nullptr) continue;
            for (const auto& entry : settings) EXPECT_EQ(full.at(entry.first), entry.second) << "cut at " << cut;
        }
        // The positions below are found by searching for readable text, which works only in the
        // plain file.
        if (level != 0) continue;
        // Each cut is the number of bytes kept. The first ends the file with "<be", the second
        // with "two ", and the third just after the name's closing "> ", where the value should
        // begin.
        const struct {
            const char* label;
            size_t cut;
        } damaged[] = {
            {"inside a name", whole.find("<beta") + 3},
            {"inside a value", whole.find("two words") + 4},
            {"after a name", whole.find("> ", whole.find("<beta")) + 2},
        };
        for (const auto& d : damaged) {
            writeBytes(path("server_settings.dtc"), whole.substr(0, d.cut));
            settings.clear();
            EXPECT_STREQ(db_readSettings(), "Unable to read data from token stream") << d.label;
        }
    }
}

TEST_F(DataDirFiles, AStrayTmpIsNeverRead) {
    settings["real"] = "yes";
    ASSERT_EQ(db_saveSettings(), nullptr);
    // Stands for what an interrupted write leaves behind. It is not valid token text, so reading
    // it in place of the real file would show.
    writeBytes(path("server_settings.dtc.tmp"), "half a file");
    settings.clear();
    ASSERT_EQ(db_readSettings(), nullptr);
    EXPECT_EQ(settings["real"], "yes");
}

TEST_F(DataDirFiles, AFailedWriteLeavesTheOldFileWhole) {
    settings["k"] = "old";
    ASSERT_EQ(db_saveSettings(), nullptr);
    const std::string before = readBytes(path("server_settings.dtc"));
    ASSERT_EQ(mkdir(path("server_settings.dtc.tmp").c_str(), 0700), 0);  // the write cannot start
    settings["k"] = "new";
    // The save must report the failure, and the real file must still hold its old bytes, since the
    // new content never got as far as replacing it.
    EXPECT_NE(db_saveSettings(), nullptr);
    EXPECT_EQ(readBytes(path("server_settings.dtc")), before);
}

// kill -9 at any moment of a settings write leaves the old content or the new.
TEST_F(DataDirFiles, KillDuringAStateFileWriteLeavesOldOrNew) {
    // Letters that barely compress, so each write takes many blocks.
    auto valueFor = [](int round) {
        // Length and letters depend only on the round, so the parent can rebuild any value the
        // child wrote without being sent it. Round 0 has 200000 bytes and round 1 has 200007.
        std::string value(200000 + round * 7, ' ');
        uint32_t state = 2654435761u * uint32_t(round + 1);
        for (char& c : value) {
            state = state * 1103515245u + 12345u;
            // The low bits of this kind of generator repeat after short periods, so the letter is
            // taken from the higher ones.
            c = char('a' + (state >> 16) % 26);
        }
        return value;
    };
    // Different counts make the kill land at different points of the child's run.
    for (int stopAfter : {1, 3, 8, 15}) {
        SCOPED_TRACE("killed after " + std::to_string(stopAfter) + " writes");
        settings.clear();
        // Round 0 is saved before the fork, so there is a complete old file from the start and the
        // read at the end must find one.
        settings["payload"] = valueFor(0);
        ASSERT_EQ(db_saveSettings(), nullptr);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            // The child saves without end and leaves only through the kill or _exit, so it never
            // runs on into the parent's test code. A tick is sent after each finished save.
            for (int round = 1;; ++round) {
                settings["payload"] = valueFor(round);
                if (db_saveSettings()) _exit(3);
                char tick = 't';
                if (write(ready[1], &tick, 1) != 1) _exit(4);
            }
        }
        // With the parent's write end closed, a child that ends early makes the read below return
        // 0 and fail the ASSERT instead of blocking for good.
        close(ready[1]);
        char tick;
        // Once this many saves are finished the child is already working on later ones, so the
        // kill can fall anywhere in a write.
        for (int i = 0; i < stopAfter; ++i) ASSERT_EQ(read(ready[0], &tick, 1), 1);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Tells the kill apart from a child that ended itself with status 3 or 4 because a save or
        // a tick failed.
        EXPECT_TRUE(WIFSIGNALED(status));
        close(ready[0]);

        settings.clear();
        ASSERT_EQ(db_readSettings(), nullptr);
        ASSERT_EQ(settings.count("payload"), 1u);
        const std::string& payload = settings["payload"];
        bool matchesARound = false;
        // The pipe buffers ticks, so the child may be some rounds past stopAfter. The value is
        // therefore compared with up to 400 rounds; a mixture of two rounds would equal none of
        // them.
        for (int round = 0; round < 400 && !matchesARound; ++round) matchesARound = payload == valueFor(round);
        EXPECT_TRUE(matchesARound) << "torn payload of " << payload.size() << " bytes";
    }
}

// A listening socket on a free loopback port, closed at destruction.
struct Listener {
    int fd = -1;
    int port = 0;
    // The address starts zeroed, so bind sees port 0 and the system picks a free port; getsockname
    // then tells which one it was.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd, 4);
        socklen_t length = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
};

// A port with nothing listening: taken from a listener that is closed again.
int freePort() {
    // The port is copied into the return value before the destructor closes the socket.
    Listener l;
    return l.port;
}

class DataDirClaim : public DataDirFiles {
protected:
    // A null host or date, or port 0, leaves that field out of the file, which is how the tests
    // make incomplete claims.
    void writeClaim(const char* host, int port, const char* date) {
        writeState("servdata.dtc", [&] {
            if (host) {
                put_token_string(1, "ServerHost", host);
                end_line();
            }
            if (port) {
                put_token_integer(1, "ServerPort", port);
                end_line();
            }
            if (date) {
                put_token_string(1, "Date", date);
                end_line();
            }
        });
    }

    // Runs the claim in a child process, which holds its claim lock only
    // while it runs; answers the refusal text or "" when it succeeded.
    std::string attemptInChild(const char* host, int port) {
        int out[2];
        if (pipe(out) != 0) return "pipe failed";
        pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            const char* result = db_exclusive_attempt(host, port);
            // A null result means success and is sent as no bytes at all, so the parent reads an
            // empty string.
            std::string text = result ? result : "";
            (void)!write(out[1], text.data(), text.size());
            // Leaves without running exit handlers or returning into the test framework, which
            // belong to the parent.
            _exit(0);
        }
        // The parent's own copy of the write end must go first, or the read loop would never see
        // the end of the pipe.
        close(out[1]);
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
        close(out[0]);
        // Waiting makes sure the child and its claim lock are gone before the next attempt starts.
        waitpid(child, nullptr, 0);
        return text;
    }
};

TEST_F(DataDirClaim, NoClaimFileMeansTheClaimIsWritten) {
    EXPECT_EQ(attemptInChild("thishost", 4711), "");
    EXPECT_TRUE(exists(path("servdata.dtc")));
    // The child wrote its claim and was gone without releasing it: another
    // host or port is refused with what the claim says.
    const std::string refused = attemptInChild("otherhost", 4711);
    // rfind with position 0 tests for a prefix; the text after "on " is the date of the claim and
    // cannot be known here.
    EXPECT_EQ(refused.rfind("Database locked by server 4711@thishost on ", 0), 0u) << refused;
    EXPECT_EQ(attemptInChild("thishost", 4712).rfind("Database locked by server 4711@thishost", 0), 0u);
}

// A claim with the same host and port counts as left over from an earlier run. Whether it may be
// taken over depends on that address: with nothing listening it is, and with a listener there it
// is refused.
TEST_F(DataDirClaim, AStaleClaimOfThisServerIsTakenOverUnlessSomethingAnswers) {
    const int port = freePort();
    writeClaim("127.0.0.1", port, "yesterday");
    EXPECT_EQ(attemptInChild("127.0.0.1", port), "");

    Listener listener;
    writeClaim("127.0.0.1", listener.port, "yesterday");
    EXPECT_EQ(attemptInChild("127.0.0.1", listener.port),
              "Database locked by server " + std::to_string(listener.port) + "@127.0.0.1 on yesterday");
}

// The claim has only port 77, so host and date are shown as "Unknown". The caller's h and port 1
// do not match it, and the claim is refused.
TEST_F(DataDirClaim, MissingFieldsShowUnknown) {
    writeClaim(nullptr, 77, nullptr);
    EXPECT_EQ(attemptInChild("h", 1), "Database locked by server 77@Unknown on Unknown");
}

TEST_F(DataDirClaim, QuitRemovesTheClaimFile) {
    writeClaim("h", 1, "d");
    EXPECT_EQ(db_exclusive_quit(), nullptr);
    EXPECT_FALSE(exists(path("servdata.dtc")));
}

// What a child process that ran body printed on standard error and how it ended.
struct ChildEnd {
    std::string errors;
    int status = -1;  // exit status, or -1 when it did not exit normally
};

// Needed for code that may end the process. A body that returns gives status 0, a body that exits
// gives its own status, and a child ended by a signal or a failed pipe leaves -1.
ChildEnd runChild(const std::function<void()>& body) {
    ChildEnd end;
    int err[2];
    if (pipe(err) != 0) return end;
    pid_t child = fork();
    if (child == 0) {
        close(err[0]);
        // Standard error now goes into the pipe, so messages printed just before the process ends
        // can be checked.
        dup2(err[1], 2);
        body();
        _exit(0);
    }
    // The pipe is read to its end before waitpid: a child with more output than the pipe holds
    // would otherwise block while the parent waits for it.
    close(err[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) end.errors.append(buffer, size_t(n));
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    return end;
}

// Clears db_data_dir so that db_initialise has to take the directory from the environment. It is
// called only in child processes, so the changed environment and globals never reach the test
// process.
void initialiseWith(const char* serverData) {
    db_data_dir = nullptr;
    if (serverData)
        setenv("SERVERDATA", serverData, 1);
    else
        unsetenv("SERVERDATA");
    db_initialise();
}

// Two servers on one data directory: while the first runs, the second is
// refused at db_initialise and ends with status 3, even with the same host
// and port.
TEST_F(DataDirClaim, ASecondServerIsRefusedWhileTheFirstRuns) {
    const int port = freePort();  // nothing listens there
    const std::string locked = "Database locked by server " + std::to_string(port) + "@127.0.0.1 on ";
    // The first pipe tells the test that the claim is held; the second keeps the first server
    // running until the test lets it go.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(ready[0]);
        // The child must drop its own write end, or its read on release would never end when the
        // parent closes the other copy.
        close(release[1]);
        initialiseWith(dir.c_str());
        if (db_exclusive_attempt("127.0.0.1", port)) _exit(5);
        char byte = 'r';
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);  // runs until the test lets go
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char byte;
    // Waits for the claim. If the first server was refused and left with status 5, the pipe closes
    // without a byte and this fails.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    // Host and port are the same and nothing listens there, so the claim file alone would allow a
    // takeover. Only the lock of the running first process can cause the refusal.
    const ChildEnd second = runChild([&] {
        initialiseWith(dir.c_str());
        db_exclusive_attempt("127.0.0.1", port);
    });
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.errors.find("Error getting exclusive lock on data: " + locked), std::string::npos)
        << second.errors;

    // Closing the write end is the signal: the first server's read returns 0 and it exits with 0.
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);

    // Once the first has ended its claim lock is gone; its claim file is
    // stale for the same host and port and is taken over.
    EXPECT_EQ(runChild([&] {
                  initialiseWith(dir.c_str());
                  if (db_exclusive_attempt("127.0.0.1", port)) _exit(6);
              }).status,
              0);
}

TEST_F(DataDirFiles, StartUpStopsOnAnUnusableDataDirectory) {
    writeBytes(path("plainfile"), "x");
    ASSERT_EQ(mkdir(path("badsettings").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("badsettings/server_settings.dtc").c_str(), 0700), 0);
    // The paths need names of their own because the table below keeps only their c_str() pointers,
    // which must stay valid through the loop.
    const std::string missing = path("missing"), plain = path("plainfile"), bad = path("badsettings");
    const struct {
        const char* serverData;
        const char* text;
    } cases[] = {
        {nullptr, "Server data directory 'SERVERDATA' not set"},
        {missing.c_str(), "specified by SERVERDATA does not exist"},
        {plain.c_str(), "cannot find\nthe directory"},
        {bad.c_str(), "Unable to read the server settings file"},
    };
    for (const auto& c : cases) {
        // Start-up ends the process on these errors, so each case runs in its own child and is
        // judged by status 2 and the text it printed.
        const ChildEnd end = runChild([&] { initialiseWith(c.serverData); });
        EXPECT_EQ(end.status, 2) << c.text;
        EXPECT_NE(end.errors.find(c.text), std::string::npos) << end.errors;
    }
    // The counter-check: with a usable directory db_initialise returns, and the child ends with 0.
    const ChildEnd fine = runChild([&] { initialiseWith(dir.c_str()); });
    EXPECT_EQ(fine.status, 0) << fine.errors;
}

TEST_F(DataDirFiles, EmptyDatabaseUntilAHierarchyExists) {
    EXPECT_TRUE(db_emptyDatabase());
    // A plain file named hierarchy does not count; the database is no longer empty only once a
    // directory of that name exists.
    writeBytes(path("hierarchy"), "not a directory");
    EXPECT_TRUE(db_emptyDatabase());
    std::remove(path("hierarchy").c_str());
    ASSERT_EQ(mkdir(path("hierarchy").c_str(), 0700), 0);
    EXPECT_FALSE(db_emptyDatabase());
}

TEST_F(DataDirFiles, APasswordStillMatchesAfterAReload) {
    std::string digest, seed;
    ASSERT_EQ(db_password_make("s3cret pass", digest, seed), nullptr);
    EXPECT_EQ(digest.size(), 20u);
    EXPECT_EQ(seed.size(), 31u);
    // A zero byte would end a C string early, so neither the digest nor the seed may contain one.
    EXPECT_EQ(digest.find('\0'), std::string::npos);
    EXPECT_EQ(seed.find('\0'), std::string::npos);
    ASSERT_EQ(db_password_store(digest, seed), nullptr);
    EXPECT_EQ(dbpasswdvalid, 1u);

    // From here on the digest and seed can only come from the stored record.
    forgetPasswordGlobals();
    int ok = 0, legacy = 0;
    ASSERT_EQ(db_password_info(1, &ok, &legacy), nullptr);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(dbpasswdvalid, 1u);
    EXPECT_EQ(std::string(dbasepasswdhash, dbasepasswdhashlen), digest);
    EXPECT_EQ(std::string(dbasepasswdseed, dbasepasswdseedlen), seed);
    EXPECT_TRUE(db_password_matches("s3cret pass"));
    // Near misses must fail too: one letter short, one trailing space, and nothing at all.
    EXPECT_FALSE(db_password_matches("s3cret pas"));
    EXPECT_FALSE(db_password_matches("s3cret pass "));
    EXPECT_FALSE(db_password_matches(""));

    // A new password replaces the old one.
    ASSERT_EQ(db_password_make("other", digest, seed), nullptr);
    // digest and seed now hold the values for "other". After the reload only that password
    // matches, so nothing of the first record is left in use.
    ASSERT_EQ(db_password_store(digest, seed), nullptr);
    forgetPasswordGlobals();
    ASSERT_EQ(db_password_info(1, &ok, nullptr), nullptr);
    EXPECT_TRUE(db_password_matches("other"));
    EXPECT_FALSE(db_password_matches("s3cret pass"));
}

TEST_F(DataDirFiles, NoRecordMeansNoPasswordYet) {
    // Starting from 7 shows that the call itself writes the 0.
    int ok = 7;
    EXPECT_EQ(db_password_info(1, &ok, nullptr), nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(dbpasswdvalid, 0u);
}

// Compare the missing record above, which leaves dbpasswdvalid at 0. A record that exists but
// cannot be read sets it to 1, so the failure is not taken for a database without a password, and
// no password matches.
TEST_F(DataDirFiles, AnUnreadableRecordIsSetAndMatchesNothing) {
    ASSERT_EQ(mkdir(path("dbdata.dtc").c_str(), 0700), 0);
    int ok = 7;
    EXPECT_NE(db_password_info(1, &ok, nullptr), nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(dbpasswdvalid, 1u);
    EXPECT_FALSE(db_password_matches(""));
    EXPECT_FALSE(db_password_matches("anything"));
}

TEST_F(DataDirFiles, ARecordBehindAGuardThatCannotBeTakenIsSet) {
    writeState("dbdata.dtc", [] {
        put_token_string(0, "AdmPassHash", "digest");
        end_line();
    });
    // The record itself is readable, but a directory stands where the guard file belongs. The call
    // must then fail and count the password as set, without going on unguarded.
    ASSERT_EQ(mkdir(path("dbdata.lck").c_str(), 0700), 0);
    EXPECT_NE(db_password_info(1, nullptr, nullptr), nullptr);
    EXPECT_EQ(dbpasswdvalid, 1u);
    EXPECT_FALSE(db_password_matches("digest"));
}

// A seed alone is an error. The digest length stays 0 here, and an empty password must not be
// taken as equal to an empty digest.
TEST_F(DataDirFiles, ARecordWithoutADigestIsSetAndMatchesNothing) {
    writeState("dbdata.dtc", [] {
        put_token_string(0, "AdmPassSeed", "seed");
        end_line();
    });
    int ok = 7;
    EXPECT_NE(db_password_info(1, &ok, nullptr), nullptr);
    EXPECT_EQ(dbpasswdvalid, 1u);
    EXPECT_FALSE(db_password_matches(""));
}

// A record cut inside a token is damaged: it is reported, still counts as set
// and matches nothing, not even the password it was made for.
TEST_F(DataDirFiles, ACutRecordIsSetAndMatchesNothing) {
    std::string digest, seed;
    ASSERT_EQ(db_password_make("s3cret pass", digest, seed), nullptr);
    // Written plain so that the token names can be searched for in the bytes; the level is set
    // back before the result is checked.
    token_set_compression(0);
    const char* stored = db_password_store(digest, seed);
    token_set_compression(1);
    ASSERT_EQ(stored, nullptr);
    const std::string whole = readBytes(path("dbdata.dtc"));
    // "<AdmPassHash <" is 14 bytes long, so + 20 keeps six bytes after the second "<", and the
    // seed's cut works the same way. The last one drops the final ">" and the byte before it.
    const struct {
        const char* label;
        size_t cut;
    } cuts[] = {
        {"inside the digest", whole.find("<AdmPassHash <") + 20},
        {"inside the seed", whole.find("<AdmPassSeed <") + 20},
        {"before the seed's end token", whole.rfind(">") - 1},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.label);
        writeBytes(path("dbdata.dtc"), whole.substr(0, c.cut));
        // Without this, values loaded in the round before could hide what the present file leads
        // to.
        forgetPasswordGlobals();
        int ok = 7;
        EXPECT_NE(db_password_info(1, &ok, nullptr), nullptr);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(dbpasswdvalid, 1u);
        EXPECT_FALSE(db_password_matches("s3cret pass"));
    }
    // The uncut bytes read well again, which shows that the errors came from the cuts and not from
    // the record.
    writeBytes(path("dbdata.dtc"), whole);
    forgetPasswordGlobals();
    ASSERT_EQ(db_password_info(1, nullptr, nullptr), nullptr);
    EXPECT_TRUE(db_password_matches("s3cret pass"));
}

// The AdmPass token ends the reading: it sets the legacy and reset flags, and the digest after it
// is not loaded, so its length stays 0.
TEST_F(DataDirFiles, ALegacyRecordIsNotedAndNothingElseIsRead) {
    writeState("dbdata.dtc", [] {
        put_token_integer(0, "AdmPass", 1);
        end_line();
        put_token_string(0, "AdmPassHash", "digest");
        end_line();
    });
    int ok = 0, legacy = 0;
    EXPECT_EQ(db_password_info(1, &ok, &legacy), nullptr);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(legacy, 1);
    EXPECT_EQ(dbresetpsswd, 1u);
    EXPECT_EQ(dbasepasswdhashlen, 0u);
}

TEST_F(DataDirFiles, TheLegacyWordsKeepTheFirstFour) {
    writeState("dbdata.dtc", [] {
        // Writes 11, 22, 33, 44, 55 and 66, two words more than are kept, so index 0 holds 11 and
        // index 3 holds 44.
        for (int word = 1; word <= 6; ++word) {
            put_token_integer(0, "AdmPassNewCrypt", word * 11);
            end_line();
        }
        // Both texts are longer than what is kept: of 1200 bytes of digest 999 remain, and of 40
        // bytes of seed 31. Overlong input is shortened without an error.
        put_token_string(0, "AdmPassHash", std::string(1200, 'h').c_str());
        put_token_string(0, "AdmPassSeed", std::string(40, 's').c_str());
        end_line();
    });
    int ok = 0;
    EXPECT_EQ(db_password_info(1, &ok, nullptr), nullptr);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(dbasepasswd[0], 11u);
    EXPECT_EQ(dbasepasswd[3], 44u);
    EXPECT_EQ(dbasepasswdhashlen, 999u);
    EXPECT_EQ(dbasepasswdseedlen, 31u);
    EXPECT_EQ(dbresetpsswd, 0u);
}

}  // namespace
