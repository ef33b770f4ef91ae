// Classification of client paths and lock names into protected resources,
// and the one spelling every path is classified in.
#include "server/security/server_security_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ServerSecurity;

using Parts = std::vector<std::string>;

// Checks the string rules that decide which protected resource a client path or lock name stands
// for. The tests start with splitting and filtering text, go on to the last parts of a path and
// the yes-or-no questions about single files, and end with the investigations that fill a
// Resource. Paths are first brought to one form by normaliseClientPath and classified after that,
// so the closing test shows that different spellings of a file lead to the same answer. Output
// arguments are preset with a marker value, which makes an unwanted write visible.
TEST(SecurityPaths, SplitAndFilter) {
    struct Case {
        std::string text;
        // Only one closing empty part is dropped: "a/" gives just "a", while "a//" gives "a" and
        // one empty part. A leading separator does give an empty part, and the empty text gives no
        // parts.
        Parts parts;
    } cases[] = {
        {"/a/b", {"", "a", "b"}}, {"a/", {"a"}},      {"/", {""}},      {"", {}},
        {"a//b", {"a", "", "b"}}, {"a//", {"a", ""}}, {"abc", {"abc"}}, {"//", {"", ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.parts, split(c.text, '/')) << c.text;
    // The second argument is a set of characters removed wherever they occur, not a prefix. Both
    // zeros, both f's and the final d go, which leaves z, the dot, m and o.
    EXPECT_EQ("z.mo", filter("00ffz.mod", "0123456789abcdef"));
    EXPECT_EQ("", filter("0123456789abcdef", "0123456789abcdef"));
    EXPECT_EQ("AB", filter("AB", ""));
}

// The last parts as the parts of split give them.
std::string lastPartsBySplit(const std::string& path, int count, bool slash) {
    const Parts parts = split(path, '/');
    // The path must have strictly more parts than are asked for. "/v6data/config.dt" has three
    // parts, the first one empty, so two can be taken; without the leading slash there are only
    // two and the result is empty. The cast keeps the comparison signed.
    if (count <= 0 || static_cast<int>(parts.size()) <= count) return "";
    std::string joined;
    // The size is above count here, so the subtraction cannot wrap below zero. The separator goes
    // in front of each part but the first one taken.
    for (size_t i = parts.size() - count; i < parts.size(); ++i) {
        if (i != parts.size() - count) joined += '/';
        joined += parts[i];
    }
    // The slash is added only on success. A refused request returns the plain empty text even when
    // slash is true, so callers can test for empty.
    return slash ? "/" + joined : joined;
}

TEST(SecurityPaths, LastPartsNeedMorePartsThanTaken) {
    const ServerSecurityDetector d;
    // The leading slash counts as a part of its own, which is why this path succeeds and the same
    // path without it, on the next line, gives nothing.
    EXPECT_EQ("v6data/config.dt", d.getLastPartOfPath("/v6data/config.dt", 2, false));
    EXPECT_EQ("", d.getLastPartOfPath("v6data/config.dt", 2, false));
    EXPECT_EQ("/config.dt", d.getLastPartOfPath("v6data/config.dt", 1, true));
    EXPECT_EQ("", d.getLastPartOfPath("/a/b", 0, false));
    // Every short text over '/', 'a' and 'b' agrees with split.
    const char alphabet[] = {'/', 'a', 'b'};
    // The empty text is the seed from which the longer texts grow.
    std::vector<std::string> texts = {""};
    // Each round appends every letter of the alphabet to each text of the round before, so the
    // rounds hold 3, 9, 27, 81, 243 and 729 texts. With six counts and two slash settings that
    // makes 13104 comparisons for the 1092 texts. The assertion inside ends the test at the first
    // difference, so one broken rule does not flood the output.
    for (size_t length = 0; length < 6; ++length) {
        std::vector<std::string> longer;
        for (const std::string& t : texts)
            for (char c : alphabet) longer.push_back(t + c);
        for (const std::string& t : longer)
            for (int count = -1; count <= 4; ++count)
                for (bool slash : {false, true})
                    ASSERT_EQ(lastPartsBySplit(t, count, slash), d.getLastPartOfPath(t, count, slash))
                        << t << " " << count << " " << slash;
        texts = longer;
    }
}

TEST(SecurityPaths, PredicatesByPattern) {
    const ServerSecurityDetector d;
    // The rows come in near pairs that mark the edge of a pattern. "module.dtc" still counts as a
    // module file but "amodule.dt" does not, and "server_settings.dtc" is not the settings file. A
    // file in "/v6data/users/" can be user related without being a list or having a user id.
    struct Case {
        const char* path;
        bool config, settings, moduleDt, moduleIx, userRelated, userList, groupList;
        // An id is taken only from sixteen lower-case hex digits after the u: the rows with
        // fifteen digits or with upper-case letters give none. The same name under "/data/" gives
        // none either, so the directory counts as well.
        const char* uFile;  // the user id, or null
        const char* wFile;
    } cases[] = {
        {"/v6data/config.dt", true, false, false, false, false, false, false, nullptr, nullptr},
        {"/a/v6data/config.dt", true, false, false, false, false, false, false, nullptr, nullptr},
        {"v6data/config.dt", false, false, false, false, false, false, false, nullptr, nullptr},
        {"config.dt", false, false, false, false, false, false, false, nullptr, nullptr},
        {"/server_settings.dt", false, true, false, false, false, false, false, nullptr, nullptr},
        {"/x/server_settings.dtc", false, false, false, false, false, false, false, nullptr, nullptr},
        {"/x/y/module.dtc", false, false, true, false, false, false, false, nullptr, nullptr},
        {"/x/y/module.ixn", false, false, false, true, false, false, false, nullptr, nullptr},
        {"/x/y/amodule.dt", false, false, false, false, false, false, false, nullptr, nullptr},
        {"module.ix", false, false, false, false, false, false, false, nullptr, nullptr},
        {"/v6data/users/userlist.dt", false, false, false, false, true, true, false, nullptr, nullptr},
        {"/v6data/users/grouplist.dt", false, false, false, false, true, false, true, nullptr, nullptr},
        {"/v6data/users/userlist.dtc", false, false, false, false, true, false, false, nullptr, nullptr},
        {"/v6data/users/u0123456789abcdef.dt", false, false, false, false, true, false, false, "0123456789abcdef",
         nullptr},
        {"/v6data/users/w0123456789abcdef.dt", false, false, false, false, true, false, false, nullptr,
         "0123456789abcdef"},
        {"/v6data/users/u0123456789abcdefX.dt", false, false, false, false, true, false, false, "0123456789abcdef",
         nullptr},
        {"/v6data/users/u0123456789ABCDEF.dt", false, false, false, false, true, false, false, nullptr, nullptr},
        {"/v6data/users/u0123456789abcdef.dtc", false, false, false, false, true, false, false, nullptr, nullptr},
        {"/v6data/users/u0123456789abcdef.dt.dt", false, false, false, false, true, false, false, nullptr, nullptr},
        {"/v6data/users/u0123456789abcde.dt", false, false, false, false, true, false, false, nullptr, nullptr},
        {"/v6data/usersx/u0123456789abcdef.dt", false, false, false, false, true, false, false, "0123456789abcdef",
         nullptr},
        {"/v6data/users/sub/u0123456789abcdef.dt", false, false, false, false, true, false, false, "0123456789abcdef",
         nullptr},
        {"/data/u0123456789abcdef.dt", false, false, false, false, false, false, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::string p = c.path;
        EXPECT_EQ(c.config, d.isConfigFile(p)) << p;
        EXPECT_EQ(c.settings, d.isDatabaseSettingsFile(p)) << p;
        EXPECT_EQ(c.moduleDt, d.isModuleDtFile(p)) << p;
        EXPECT_EQ(c.moduleIx, d.isModuleIndexFile(p)) << p;
        EXPECT_EQ(c.userRelated, d.isUserRelated(p)) << p;
        EXPECT_EQ(c.userList, d.isUserListFile(p)) << p;
        EXPECT_EQ(c.groupList, d.isGroupListFile(p)) << p;
        // The marker must survive a refusal, since a caller may go on using its variable after a
        // false result.
        std::string u = "kept", w = "kept";
        EXPECT_EQ(c.uFile != nullptr, d.isUserUFile(p, u)) << p;
        EXPECT_EQ(c.uFile ? c.uFile : "kept", u) << p;
        // The overload without an output argument has to give the same answer as the one that
        // returns the id.
        EXPECT_EQ(c.uFile != nullptr, d.isUserUFile(p)) << p;
        EXPECT_EQ(c.wFile != nullptr, d.isUserWFile(p, w)) << p;
        EXPECT_EQ(c.wFile ? c.wFile : "kept", w) << p;
    }
}

// The classification a file check makes: a module first, then (for writes)
// the configuration and the lists, then the user's own files.
Resource classify(const ServerSecurityDetector& d, const std::string& path, const std::string& subType) {
    Resource r("none", -1);
    // The || chain stops at the first investigation that claims the path, so its order is part of
    // the result. "/v6data/users/m0a.mod/u0123456789abcdef.dt" would also fit a user file, but the
    // module test comes first and the path becomes NODE "0a".
    if (d.investigateRegularFileOpen(path, subType, r) || d.investigateConfigFileOpen(path, r) ||
        d.investigateUserGroupListFileOpen(path, r) || d.investigateUserFileOpen(path, r))
        return r;
    // A new value is returned rather than r, so nothing that an unsuccessful investigation may
    // have written can leak into the result.
    return Resource("none", -1);
}

TEST(SecurityPaths, InvestigationsNameTheResource) {
    const ServerSecurityDetector d;
    // The first directory that fits gives the module name: "m00ff.mod/m01.mod" yields "00ff". A
    // part with upper-case digits does not fit and is passed over, so "m00FF.mod/m21.mod" yields
    // "21". No digits at all is accepted and gives an empty name, while ".modx" and ".mod.mod" do
    // not fit.
    struct Case {
        const char* path;
        const char* subType;
        const char* name;
        // For a module the type follows from subType: FileOpen gives NODE, FileLock gives LOCK and
        // another text gives UNKNOWN. For the other files it follows from the path, so u and w
        // files with the same id differ only in type.
        int type;
    } cases[] = {
        {"/v6data/m00ff.mod/m01.mod/x", "FileOpen", "00ff", NODE},
        {"/v6data/m00ff.mod/x", "FileLock", "00ff", LOCK},
        {"/v6data/m00ff.mod", "IdentifyFromDn", "00ff", UNKNOWN},
        {"/v6data/m.mod/x", "FileOpen", "", NODE},
        {"/v6data/m00FF.mod/m21.mod/x", "FileOpen", "21", NODE},
        {"/v6data/m00FF.mod/x", "FileOpen", "none", -1},
        {"/v6data/mab/x", "FileOpen", "none", -1},
        {"/v6data/m00ff.mod.mod/x", "FileOpen", "none", -1},
        {"/v6data/m00ff.modx/x", "FileOpen", "none", -1},
        {"/v6data/config.dt", "FileOpen", "/v6data/config.dt", CONFIG},
        {"/server_settings.dt", "FileOpen", "/server_settings.dt", CONFIG},
        {"/v6data/users/userlist.dt", "FileOpen", "/v6data/users/userlist.dt", USERLIST},
        {"/v6data/users/grouplist.dt", "FileOpen", "/v6data/users/grouplist.dt", GROUPLIST},
        {"/v6data/users/u0123456789abcdef.dt", "FileOpen", "0123456789abcdef", USERFILE},
        {"/v6data/users/w0123456789abcdef.dt", "FileOpen", "0123456789abcdef", PASSWORD_HISTORY},
        {"/v6data/users/m0a.mod/u0123456789abcdef.dt", "FileOpen", "0a", NODE},
        {"/v6data/other.dt", "FileOpen", "none", -1},
    };
    for (const Case& c : cases) {
        const Resource r = classify(d, c.path, c.subType);
        EXPECT_EQ(c.name, r.name) << c.path;
        EXPECT_EQ(c.type, r.type) << c.path;
        // Classification fills name and type only; the display name stays empty.
        EXPECT_EQ("", r.displayName) << c.path;
    }

    // A lock name must be a user file followed by ".lock.lck" exactly once and at the very end. A
    // second suffix, a shorter one or an extra letter is refused, and so is the lock of the user
    // list.
    struct Lock {
        const char* name;
        const char* id;  // null: no user-file lock
    } locks[] = {
        {"/v6data/users/u0123456789abcdef.dt.lock.lck", "0123456789abcdef"},
        {"/v6data/users/w0123456789abcdef.dt.lock.lck", "0123456789abcdef"},
        {"/v6data/users/u0123456789abcdef.dt.lock.lck.lock.lck", nullptr},
        {"/v6data/users/u0123456789abcdef.dt.lck", nullptr},
        {"/v6data/users/u0123456789abcdef.dt.lock.lckx", nullptr},
        {"/v6data/users/userlist.dt.lock.lck", nullptr},
        {".lock.lck", nullptr},
    };
    for (const Lock& l : locks) {
        Resource r("kept", -1);
        // This call fills r, so it has to come before the check of the name.
        EXPECT_EQ(l.id != nullptr, d.investigateUserModLock(l.name, r)) << l.name;
        EXPECT_EQ(l.id ? l.id : "kept", r.name) << l.name;
    }
}

TEST(SecurityPaths, EverySpellingIsClassifiedAsItsNormalForm) {
    const ServerSecurityDetector d;
    const std::string normal[] = {
        "/v6data/users/userlist.dt",
        "/v6data/users/grouplist.dt",
        "/v6data/users/u0123456789abcdef.dt",
        "/v6data/users/w0123456789abcdef.dt",
        "/v6data/config.dt",
        "/server_settings.dt",
        "/v6data/m00ff.mod/module.ix",
        "/v6data/m00ff.mod/m0a.mod/x.dt",
        "/v6data/users/u0123456789abcdef.dt.lock.lck",
        "/plain/file.dt",
    };
    // Ways a client may write the same file.
    struct Spelling {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::string (*write)(const std::string&);
    } spellings[] = {
        {"as is", [](const std::string& p) { return p; }},
        {"no leading slash", [](const std::string& p) { return p.substr(1); }},
        {"doubled slashes",
         [](const std::string& p) {
             std::string out;
             for (char c : p) out += c == '/' ? std::string("//") : std::string(1, c);
             return out;
         }},
        {"backslashes",
         [](const std::string& p) {
             std::string out = p;
             for (char& c : out)
                 if (c == '/') c = '\\';
             return out;
         }},
        {"dot parts",
         [](const std::string& p) {
             std::string out;
             // The path "/a" becomes "././a/." in this way, with dot parts at the start, in the
             // middle and at the end.
             for (char c : p) out += c == '/' ? std::string("/./") : std::string(1, c);
             return "." + out + "/.";
         }},
        {"trailing slashes", [](const std::string& p) { return p + "//"; }},
        {"mixed",
         [](const std::string& p) {
             // Starts with a backslash and a dot, then mixes both kinds of slash with dot parts,
             // so the rules are tested in combination and not just one by one.
             std::string out = "\\.";
             for (char c : p) out += c == '/' ? std::string("\\/./") : std::string(1, c);
             return out + "\\";
         }},
    };
    for (const std::string& n : normal) {
        // A path already in normal form must come back unchanged. Without that the comparisons
        // below would have no fixed point to measure against.
        std::string same = n;
        ASSERT_TRUE(normaliseClientPath(same));
        ASSERT_EQ(n, same);
        for (const Spelling& s : spellings) {
            std::string path = s.write(n);
            // normaliseClientPath rewrites its argument in place, so the client's spelling is kept
            // for the failure messages.
            const std::string written = path;
            ASSERT_TRUE(normaliseClientPath(path)) << s.what << ": " << written;
            EXPECT_EQ(n, path) << s.what << ": " << written;
            // Both subtypes are tried because the type of a module path depends on them.
            for (const char* subType : {"FileOpen", "FileLock"}) {
                const Resource a = classify(d, path, subType), b = classify(d, n, subType);
                EXPECT_EQ(b.name, a.name) << written;
                EXPECT_EQ(b.type, a.type) << written;
            }
            // The two locks start with different names on purpose: only the yes-or-no answers are
            // compared here, not what is written into them.
            Resource lockA("a", -1), lockB("b", -1);
            EXPECT_EQ(d.investigateUserModLock(n, lockB), d.investigateUserModLock(path, lockA)) << written;
            EXPECT_EQ(d.isModuleIndexFile(n), d.isModuleIndexFile(path)) << written;
        }
    }

    // A part that is exactly ".." is refused, not resolved, even where the result would stay below
    // the root. "..." and "..b" are ordinary names. Backslashes count as separators before this
    // test, so "/a\..\b" is refused too.
    struct Edge {
        const char* raw;
        const char* normal;  // null: refused
    } edges[] = {
        {"", "/"},
        {"/", "/"},
        {".", "/"},
        {"./", "/"},
        {"\\", "/"},
        {"/a/..", nullptr},
        {"../etc", nullptr},
        {"/a/../b", nullptr},
        {"/a\\..\\b", nullptr},
        {"/a/...", "/a/..."},
        {"/a/..b", "/a/..b"},
        {"/.a", "/.a"},
    };
    for (const Edge& e : edges) {
        std::string path = e.raw;
        EXPECT_EQ(e.normal != nullptr, normaliseClientPath(path)) << e.raw;
        // On refusal the path must still hold the raw text, with no half-finished rewriting.
        EXPECT_EQ(e.normal ? e.normal : e.raw, path) << e.raw;
    }
}

}  // namespace
