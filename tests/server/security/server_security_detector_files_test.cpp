// The protected data of user files and the changed access-control lists of
// module index files, read from real token files in a temporary directory.
#include "server/security/server_security_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/store/token_reader.h"
#include "database/store/token_stream.h"
#include "database/store/token_writer.h"
#include "generic/message.h"
#include "support/temp_dir.h"

namespace {

using namespace ServerSecurity;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class SecurityFiles : public ::testing::Test {
protected:
    // With an empty path the files would land in the root directory, as /base for example, so the
    // test stops here.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    // Lets body write the tokens, then closes the file and answers its path. A Helper inside body
    // is destroyed when body returns, so its token is closed before the file is. The result of
    // close is checked with EXPECT, since ASSERT cannot be used in a function that returns a
    // value.
    std::string write(const std::string& name, const std::function<void(TokenWriter&)>& body) {
        const std::string path = dir + "/" + name;
        TokenWriter writer(path.c_str(), true);
        body(writer);
        EXPECT_EQ(nullptr, writer.close());
        return path;
    }

    orvextest::TempDir temp{"orvex_security_files"};
    // Has to stay below temp, whose path initialises it.
    const std::string dir = temp.path();
    const ServerSecurityDetector detector;
};

// A user record; every optional field present unless cleared.
struct UserFile {
    Pairs strings = {{"Description", "d"}, {"FullName", "Anna"}, {"Email", "a@example.org"}, {"Address", "x"},
                     {"Telephone", "1"},   {"Password", "p"},    {"Date", "2024-01-01"}};
    // An empty optional leaves its token out of the file. EmailUpdates and UserClass are plain
    // integers and are written for every user.
    std::optional<int> pwLifetime = 90, pwMinLength = 8, pwMayChange = 1;
    int emailUpdates = 1;
    std::optional<int> disabled = 0;
    int userClass = 2;
    // Paired by index with privilegeNames in write, so the list may be shorter than those seven
    // names but not longer.
    std::vector<int> privileges = {1, 0, 1, 0, 1, 0, 1};  // written for class 4
    std::optional<int> mayEditZBL = 0, numFailures = 0;
    Pairs attributes = {{"Colour", "blue"}};
    std::optional<int> dateFormat = 1;
    std::optional<Pairs> associations = Pairs{{"Item1", "Value1"}};

    void write(TokenWriter& w) const {
        const char* privilegeNames[] = {
            "MayPartition",    "MayCreateTopLevelFolders", "MayArchive",       "MayOverrideAccessControls",
            "MayEditUserList", "MayEditGroupList",         "MayManageDatabase"};
        // Stays open to the end of the function, so everything below lies inside Users. The Helper
        // of an attribute, in contrast, closes with each turn of its loop.
        TokenWriter::Helper users(w, "Users");
        for (const auto& s : strings) w.writeStringLn(s.first.c_str(), s.second);
        if (pwLifetime) w.writeIntegerLn("pwLifetime", *pwLifetime);
        if (pwMinLength) w.writeIntegerLn("pwMinLength", *pwMinLength);
        if (pwMayChange) w.writeIntegerLn("pwMayChange", *pwMayChange);
        w.writeIntegerLn("EmailUpdates", emailUpdates);
        if (disabled) w.writeIntegerLn("Disabled", *disabled);
        w.writeIntegerLn("UserClass", userClass);
        if (userClass == 4)
            for (size_t i = 0; i < privileges.size(); ++i) w.writeIntegerLn(privilegeNames[i], privileges[i]);
        if (mayEditZBL) w.writeIntegerLn("MayEditZBL", *mayEditZBL);
        if (numFailures) w.writeIntegerLn("NumFailures", *numFailures);
        for (const auto& a : attributes) {
            TokenWriter::Helper attribute(w, "Attribute");
            w.writeStringLn("Name", a.first);
            w.writeStringLn("Other", a.second);
        }
        if (dateFormat) w.writeIntegerLn("DateFormat", *dateFormat);
        if (associations) {
            TokenWriter::Helper list(w, "AssociationList");
            for (const auto& a : *associations) {
                w.writeStringLn("Item", a.first);
                w.writeStringLn("Value", a.second);
            }
        }
    }
};

// The expected list names the fields that count, in the order of the file. The file has no
// Disabled attribute, so its default is added behind the written attributes and before the
// associations. Each case then makes one change and compares with this list.
TEST_F(SecurityFiles, OnlyProtectedFieldsCount) {
    const UserFile base;
    const std::string basePath = write("base", [&](TokenWriter& w) { base.write(w); });
    const ProtectedData baseData = detector.readProtectedDataFromUserFile(basePath);
    EXPECT_EQ((ProtectedData{{"pwMayChange", "1"},
                             {"UserClass", "2"},
                             {"MayEditZBL", "0"},
                             {"Name", "Colour"},
                             {"Other", "blue"},
                             {"Name", "Disabled"},
                             {"Other", "False"},
                             {"Item", "Item1"},
                             {"Value", "Value1"}}),
              baseData);

    struct Case {
        const char* what;
        std::function<void(UserFile&)> change;
        // True when the change must leave the protected data equal to that of base. The integer
        // Disabled does not count; the Disabled in the list is the attribute. pwMayChange is
        // reduced to a truth value, so 7 reads as 1, but leaving it out differs from 1.
        bool same;
    } cases[] = {
        {"description", [](UserFile& u) { u.strings[0].second = "other"; }, true},
        {"e-mail", [](UserFile& u) { u.strings[2].second = "b@example.org"; }, true},
        {"password", [](UserFile& u) { u.strings[5].second = "new"; }, true},
        {"optional texts left out", [](UserFile& u) { u.strings.clear(); }, true},
        {"e-mail updates", [](UserFile& u) { u.emailUpdates = 0; }, true},
        {"disabled", [](UserFile& u) { u.disabled = 1; }, true},
        {"failures", [](UserFile& u) { u.numFailures = 3; }, true},
        {"password lifetime", [](UserFile& u) { u.pwLifetime = 30; }, true},
        {"date format", [](UserFile& u) { u.dateFormat.reset(); }, true},
        {"pwMayChange written as another true", [](UserFile& u) { u.pwMayChange = 7; }, true},
        {"user class", [](UserFile& u) { u.userClass = 3; }, false},
        {"pwMayChange", [](UserFile& u) { u.pwMayChange = 0; }, false},
        {"pwMayChange left out", [](UserFile& u) { u.pwMayChange.reset(); }, false},
        {"MayEditZBL", [](UserFile& u) { u.mayEditZBL = 1; }, false},
        {"attribute value", [](UserFile& u) { u.attributes[0].second = "red"; }, false},
        {"attribute added",
         [](UserFile& u) {
             u.attributes.push_back({"Shape", "round"});
         },
         false},
        {"association value", [](UserFile& u) { (*u.associations)[0].second = "Value2"; }, false},
        {"association list left out", [](UserFile& u) { u.associations.reset(); }, false},
        {"class 4", [](UserFile& u) { u.userClass = 4; }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh copy of base for each case, written under a file name of its own, so no change
        // carries over to the next.
        UserFile changed = base;
        c.change(changed);
        const std::string path = write("user" + std::to_string(n++), [&](TokenWriter& w) { changed.write(w); });
        EXPECT_EQ(c.same, detector.readProtectedDataFromUserFile(path) == baseData) << c.what;
    }

    // Privileges of a class-4 user count one by one.
    UserFile privileged = base;
    // Class 4 puts the seven privileges into the file. The comparison below is with another user
    // of class 4, so the one flipped privilege is the only difference and has to show by itself.
    privileged.userClass = 4;
    const std::string privilegedPath = write("class4", [&](TokenWriter& w) { privileged.write(w); });
    const ProtectedData privilegedData = detector.readProtectedDataFromUserFile(privilegedPath);
    for (size_t i = 0; i < privileged.privileges.size(); ++i) {
        UserFile changed = privileged;
        changed.privileges[i] = !changed.privileges[i];
        const std::string path = write("priv" + std::to_string(i), [&](TokenWriter& w) { changed.write(w); });
        EXPECT_NE(privilegedData, detector.readProtectedDataFromUserFile(path)) << i;
    }
}

TEST_F(SecurityFiles, ValuesCannotRunTogether) {
    // Joined without separators these read the same.
    struct Case {
        const char* what;
        std::function<void(UserFile&)> a, b;
    } cases[] = {
        {"pwMayChange 1 and class 0 against class 10",
         [](UserFile& u) {
             // Strung together, 1 and 0 read like the single 10 of the other side, which has no
             // pwMayChange. The name kept beside each value tells them apart.
             u.pwMayChange = 1;
             u.userClass = 0;
         },
         [](UserFile& u) {
             u.pwMayChange.reset();
             u.userClass = 10;
         }},
        {"attribute name and value trade characters",
         [](UserFile& u) {
             u.attributes = {{"ab", "c"}};
         },
         [](UserFile& u) {
             u.attributes = {{"a", "bc"}};
         }},
        {"association item and value trade characters",
         [](UserFile& u) {
             u.associations = Pairs{{"ab", "c"}};
         },
         [](UserFile& u) {
             u.associations = Pairs{{"a", "bc"}};
         }},
    };
    for (const Case& c : cases) {
        // Both sides start from the same defaults, so nothing but the traded characters can make
        // the results differ.
        UserFile a, b;
        c.a(a);
        c.b(b);
        const std::string pathA = write("a", [&](TokenWriter& w) { a.write(w); });
        const std::string pathB = write("b", [&](TokenWriter& w) { b.write(w); });
        EXPECT_NE(detector.readProtectedDataFromUserFile(pathA), detector.readProtectedDataFromUserFile(pathB))
            << c.what;
    }
}

// Three files with one meaning: no attribute at all, Disabled written as False, and Disabled
// written as True and then as False. The third shows that a later attribute replaces an earlier
// one of the same name and that one pair is left, not two.
TEST_F(SecurityFiles, AMissingAttributeCountsAsItsDefault) {
    UserFile none, disabledFalse, later;
    none.attributes.clear();
    disabledFalse.attributes = {{"Disabled", "False"}};
    later.attributes = {{"Disabled", "True"}, {"Disabled", "False"}};
    const ProtectedData a = detector.readProtectedDataFromUserFile(write("a", [&](TokenWriter& w) { none.write(w); }));
    EXPECT_EQ(a, detector.readProtectedDataFromUserFile(write("b", [&](TokenWriter& w) { disabledFalse.write(w); })));
    EXPECT_EQ(a, detector.readProtectedDataFromUserFile(write("c", [&](TokenWriter& w) { later.write(w); })));
    // Disabled is the one default. A second would also appear in the list that
    // OnlyProtectedFieldsCount expects.
    EXPECT_EQ(1u, ServerSecurityDetector::defaultAttrValues.size());
}

// Runs f and answers the text of the message it throws ("" when none).
template <typename F> std::string thrownText(F f) {
    // Only a Message is caught; another exception passes through and fails the test. A read that
    // succeeds against expectation gives the empty text, which does not match the expected error.
    try {
        f();
    } catch (const Message& m) {
        return m.getEntryText(0);
    }
    return "";
}

TEST_F(SecurityFiles, UnreadableUserFilesFailAsTheTokenReaderDoes) {
    UserFile missingPrivilege;
    missingPrivilege.userClass = 4;
    // Drops MayManageDatabase, the last of the names, so the reader meets MayEditZBL where it
    // requires a privilege.
    missingPrivilege.privileges.pop_back();
    UserFile unclosed;
    struct Case {
        const char* what;
        std::function<void(TokenWriter&)> body;
        const char* error;
    } cases[] = {
        {"class 4 without a privilege", [&](TokenWriter& w) { missingPrivilege.write(w); }, "Unexpected Token"},
        {"no EmailUpdates",
         [](TokenWriter& w) {
             TokenWriter::Helper users(w, "Users");
             w.writeIntegerLn("UserClass", 2);
         },
         "Unexpected Token"},
        {"not a user record", [](TokenWriter& w) { w.writeIntegerLn("Other", 1); }, "Unexpected Token"},
        {"unclosed record",
         [](TokenWriter& w) {
             // Written without a Helper, so nothing closes Users and the file ends inside the
             // record.
             w.write("Users");
             w.writeIntegerLn("EmailUpdates", 1);
             w.writeIntegerLn("UserClass", 1);
         },
         "Unexpected Token"},
        {"empty file", [](TokenWriter&) {}, "Unexpected Token"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = write("bad" + std::to_string(n++), c.body);
        EXPECT_EQ(c.error, thrownText([&] { detector.readProtectedDataFromUserFile(path); })) << c.what;
    }

    // A file that cannot be opened fails without reading the stream that is
    // current meanwhile.
    std::string outer = "TXTDATA h\n<Users <EmailUpdates <1> > <UserClass <2> > >";
    // The outer text holds the tokens a user record requires. If the detector went on in this
    // stream after the failed open, it would consume them, and the user read could even succeed.
    // That Users is still the current token afterwards shows that neither call moved the stream.
    db_ftoken_init(nullptr, nullptr, "outer", &outer, nullptr, 1, 1);
    EXPECT_EQ("Unexpected Token", thrownText([&] { detector.readProtectedDataFromUserFile(dir + "/missing"); }));
    EXPECT_EQ("Unexpected Token", thrownText([&] { detector.readAclsFromIndexFile(dir + "/missing"); }));
    EXPECT_TRUE(is_token("Users"));
    token_close();
}

// One entry of a module index file.
struct IndexEntry {
    std::string index;
    // Without a value no AccessControl token is written at all; an empty vector writes the token
    // with no records in it.
    std::optional<std::vector<std::pair<std::string, int>>> acl;
    bool extras = false;  // the optional tokens around and inside the list
};

// The header has an integer form and a string form, and the reader takes both. The entries that
// follow are the same in either case.
void writeIndex(TokenWriter& w, const std::vector<IndexEntry>& entries, bool stringForms = false) {
    if (stringForms) {
        w.writeStringLn("NextIndexString", "00000100");
        w.writeStringLn("UnclaimedIndex", "");
    } else {
        w.writeIntegerLn("NextIndex", 256);
        w.writeIntegerLn("Unclaimed", 0);
    }
    for (const IndexEntry& e : entries) {
        w.writeStringLn("Index", e.index);
        w.writeStringLn("TreeType", "Formal");
        w.writeStringLn("Name", "Module " + e.index);
        w.writeStringLn("Description", "");
        if (e.extras) w.writeIntegerLn("V6Encoding", 1);
        if (e.acl) {
            TokenWriter::Helper control(w, "AccessControl");
            for (const auto& record : *e.acl) {
                TokenWriter::Helper r(w, "AccessRecord");
                w.writeStringLn("Identifier", record.first);
                // The right follows the identifier as a bare integer, without a token name of its
                // own.
                w.writeLn(record.second);
            }
            if (e.extras) {
                w.writeIntegerLn("ImpliedAccess", 1);
                w.writeIntegerLn("PartitionMask", 3);
                {
                    // The inner block closes PartitionLocks before AssociationList is opened.
                    // Without it the association list would be written inside the locks.
                    TokenWriter::Helper locks(w, "PartitionLocks");
                    w.writeStringLn("PartitionLock", "p1");
                    w.writeStringLn("PartitionLock", "p2");
                }
                TokenWriter::Helper list(w, "AssociationList");
                w.writeStringLn("Item", "i");
                w.writeStringLn("Value", "v");
            }
        }
        if (e.extras) {
            w.writeIntegerLn("SoftDeleted", 0);
            w.writeIntegerLn("Hidden", 1);
        }
    }
    w.writeIntegerLn("Other", 1);  // ends the entries
    // Stands behind the end of the entries and has no TreeType, so a reader that ran on past Other
    // would fail here instead of returning a result.
    w.writeStringLn("Index", "never read");
}

TEST_F(SecurityFiles, IndexEntriesWithChangedListsAreReported) {
    using Acl = std::vector<std::pair<std::string, int>>;
    const std::vector<IndexEntry> before = {
        {"00000021", Acl{{"everyone", 1}, {"anna", 31}}, true},
        {"00000022", Acl{{"bert", 3}}, false},
        {"00000023", std::nullopt, false},
        {"00000024", Acl{{"carl", 1}}, true},
        {"00000025", Acl{}, false},
    };
    const std::string old = write("old.ix", [&](TokenWriter& w) { writeIndex(w, before); });
    // Only entries with at least one record come back: 00000023 has no list and 00000025 an empty
    // one, so both are absent. The order of the records in the file does not matter, as 00000021
    // shows with everyone written before anna.
    const std::map<std::string, AccessControlList> read = detector.readAclsFromIndexFile(old);
    EXPECT_EQ((std::map<std::string, AccessControlList>{{"00000021", {{"anna", 31}, {"everyone", 1}}},
                                                        {"00000022", {{"bert", 3}}},
                                                        {"00000024", {{"carl", 1}}}}),
              read);

    // An index is reported when it had records in the old file and the new file has different ones
    // or none. Losing the list or the whole entry therefore counts, while a list for 00000023,
    // which had none, or the new entry 00000026 does not.
    struct Case {
        const char* what;
        std::function<void(std::vector<IndexEntry>&)> change;
        std::vector<std::string> reported;
    } cases[] = {
        {"unchanged", [](std::vector<IndexEntry>&) {}, {}},
        {"records reordered",
         [](std::vector<IndexEntry>& e) {
             e[0].acl = Acl{{"anna", 31}, {"everyone", 1}};
         },
         {}},
        {"optional tokens left out", [](std::vector<IndexEntry>& e) { e[0].extras = e[3].extras = false; }, {}},
        {"one right changed", [](std::vector<IndexEntry>& e) { (*e[1].acl)[0].second = 7; }, {"00000022"}},
        {"identifier changed", [](std::vector<IndexEntry>& e) { (*e[3].acl)[0].first = "dora"; }, {"00000024"}},
        {"record added",
         [](std::vector<IndexEntry>& e) {
             e[1].acl->push_back({"carl", 1});
         },
         {"00000022"}},
        {"list removed", [](std::vector<IndexEntry>& e) { e[0].acl.reset(); }, {"00000021"}},
        {"list emptied", [](std::vector<IndexEntry>& e) { e[3].acl = Acl{}; }, {"00000024"}},
        {"entry removed", [](std::vector<IndexEntry>& e) { e.erase(e.begin() + 1); }, {"00000022"}},
        {"list added where there was none",
         [](std::vector<IndexEntry>& e) {
             e[2].acl = Acl{{"x", 1}};
         },
         {}},
        {"new entry with a list",
         [](std::vector<IndexEntry>& e) {
             e.push_back({"00000026", Acl{{"x", 1}}});
         },
         {}},
        {"two lists changed",
         [](std::vector<IndexEntry>& e) {
             (*e[3].acl)[0].second = 0;
             (*e[0].acl)[1].second = 1;
         },
         {"00000021", "00000024"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<IndexEntry> after = before;
        c.change(after);
        // Odd cases get the string form of the header, while the old file has the integer form.
        // The second case, with n at 1, writes new1.ix this way, and its result must not depend on
        // it.
        const std::string path =
            write("new" + std::to_string(n) + ".ix", [&](TokenWriter& w) { writeIndex(w, after, n % 2 == 1); });
        ++n;
        std::vector<std::string> reported;
        for (const Resource& r : detector.getUpdatedResourcesFromIxFiles(old, path)) {
            EXPECT_EQ(NODE, r.type) << c.what;
            // The file does hold a name for the entry, such as Module 00000022, but it is not
            // passed on as the display name.
            EXPECT_EQ("", r.displayName) << c.what;
            reported.push_back(r.name);
        }
        // Compared as vectors, so the order counts too: when two lists change, 00000021 has to
        // come before 00000024.
        EXPECT_EQ(c.reported, reported) << c.what;
    }

    // With no lists on either side there is nothing to compare, and the differing headers alone
    // must not lead to a report.
    const std::vector<IndexEntry> bare = {{"00000021", std::nullopt}, {"00000022", std::nullopt}};
    const std::string a = write("a.ix", [&](TokenWriter& w) { writeIndex(w, bare); });
    const std::string b = write("b.ix", [&](TokenWriter& w) { writeIndex(w, bare, true); });
    EXPECT_TRUE(detector.readAclsFromIndexFile(a).empty());
    EXPECT_TRUE(detector.getUpdatedResourcesFromIxFiles(a, b).empty());
}

// Each broken file is tried as the old and as the new one, beside a file that reads without error,
// so the failure can only come from the broken one.
TEST_F(SecurityFiles, UnreadableIndexFilesFail) {
    struct Case {
        const char* what;
        std::function<void(TokenWriter&)> body;
    } cases[] = {
        {"no next index", [](TokenWriter& w) { w.writeIntegerLn("Unclaimed", 0); }},
        {"no tree type",
         [](TokenWriter& w) {
             w.writeIntegerLn("NextIndex", 1);
             w.writeIntegerLn("Unclaimed", 0);
             w.writeStringLn("Index", "00000021");
             w.writeStringLn("Name", "x");
         }},
        {"record without identifier",
         [](TokenWriter& w) {
             w.writeIntegerLn("NextIndex", 1);
             w.writeIntegerLn("Unclaimed", 0);
             w.writeStringLn("Index", "00000021");
             // The strings an entry requires are all written, so the failure comes from the
             // record, which holds a right but no Identifier.
             for (const char* name : {"TreeType", "Name", "Description"}) w.writeStringLn(name, "x");
             TokenWriter::Helper control(w, "AccessControl");
             TokenWriter::Helper record(w, "AccessRecord");
             w.writeLn(1);
         }},
    };
    const std::string good = write("good.ix", [](TokenWriter& w) { writeIndex(w, {{"00000021", std::nullopt}}); });
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = write("bad" + std::to_string(n++) + ".ix", c.body);
        EXPECT_EQ("Unexpected Token", thrownText([&] { detector.getUpdatedResourcesFromIxFiles(path, good); }))
            << c.what;
        // The good file has no lists, so no index could be reported whatever the new file holds.
        // The new file is read all the same, and its error reaches the caller.
        EXPECT_EQ("Unexpected Token", thrownText([&] { detector.getUpdatedResourcesFromIxFiles(good, path); }))
            << c.what;
    }
}

}  // namespace
