// The catalogue: requests carry exactly their parameters, in the order the
// service reads them, and answers are read only when every field they need
// is there and numeric where it must be.
#include "server/security/server_security_requests.h"

#include <memory>
#include <string>
#include <vector>

#include "security_test_support.h"

namespace {

using namespace ServerSecurity;

// Checks the functions that build requests to the security service and those that read its answers
// into plain structures. Requests are compared as complete wire texts, so names, order and
// escaping are all covered. Answers are built in memory from lists of fields, and leaving out or
// spoiling one field at a time shows which of them the readers need. Readers log only when an
// integer cannot be read, so the log is part of the expected result in several tests.
class SecurityRequests : public securitytest::LoggedTest {};

const char IntegerLine[] = "Message paramater couldn't be converted to an integer value.";

// The names come out in the map's sorted order, which is also the order on the wire.
std::vector<std::string> names(const ServerSecurityMessage& m) {
    std::vector<std::string> out;
    for (const auto& p : m.getParams()) out.push_back(p.first);
    return out;
}

std::string param(const std::string& name, const std::string& value) {
    return "  <Param name=\"" + name + "\" type=\"string\" value=\"" + value + "\"/>\n\n";
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds an answer and leaves out every field with the name given in without, so one complete list
// can serve for the tests of missing fields as well.
ServerSecurityMessage received(const std::string& name, const Fields& fields, const std::string& without = "") {
    ServerSecurityMessage m(name);
    for (const auto& f : fields)
        if (f.first != without) m.addParam(f.first, f.second);
    return m;
}

TEST_F(SecurityRequests, RequestsCarryTheirParametersInOrder) {
    // The table below creates its requests from top to bottom, since a braced list is evaluated in
    // order, so they get the ids 500 to 503. A new row in the middle would shift the ids after it.
    ServerSecurityMessage::nextId = 500;
    struct Case {
        ServerSecurityMessage request;
        std::string name;
        // The values are written here as they look on the wire: the password s&cret appears with
        // its ampersand escaped. Directory times of 0 and -1 are sent as plain numbers and not
        // left out.
        std::string wire;
    } cases[] = {
        {makeAccessCheckRequest(MST_ACRT_FILE_LOCK, "00ff", "0123456789abcdef", 1700000000), MT_ACCESS_CHECK_REQUEST,
         param("id", "500") + param("lastDirUpdateTime", "1700000000") + param("resource", "00ff") +
             param("type", "FileLock") + param("userId", "0123456789abcdef")},
        {makeIdentifyUserRequest(MST_IU_DN_USERNAME_PASS, 12, "CN=Anna,O=Example", "anna", "s&cret", 7),
         MT_IDENTIFY_USER_REQUEST,
         param("id", "501") + param("lastDirUpdateTime", "7") + param("password", "s&amp;cret") +
             param("procConnId", "12") + param("type", "IdentifyFromDnUsernamePass") +
             param("userDn", "CN=Anna,O=Example") + param("username", "anna")},
        {makeSignNrdUsersRequest(-1), MT_SIGN_NRD_USERS_REQUEST, param("id", "502") + param("lastDirUpdateTime", "-1")},
        {makeSaveNrdUserRequest("bert", "00000000000000b2", "<encoded/>", 0), MT_SAVE_NRD_USER_REQUEST,
         param("encodedAttributes", "&lt;encoded/>") + param("id", "503") + param("lastDirUpdateTime", "0") +
             param("userId", "00000000000000b2") + param("username", "bert")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, c.request.getName());
        EXPECT_EQ(c.name + ":\n<Command>\n\n" + c.wire + "</Command>\n", c.request.serialize()) << c.name;
        // A repeated name would still be sent, so the number of values is checked as well.
        for (const auto& p : c.request.getParams()) EXPECT_EQ(1u, p.second.size()) << c.name << " " << p.first;
    }
    EXPECT_EQ(
        (std::vector<std::string>{"id", "lastDirUpdateTime", "password", "procConnId", "type", "userDn", "username"}),
        names(cases[1].request));
}

TEST_F(SecurityRequests, SubTypesNameTheResourceType) {
    struct Case {
        std::string subType;
        int type;
    } cases[] = {
        {"FileOpen", NODE}, {"FileLock", LOCK}, {"fileopen", UNKNOWN}, {"", UNKNOWN}, {"IdentifyFromDn", UNKNOWN}};
    // The comparison is exact: "fileopen" is as unknown as the empty text, and an identification
    // subtype names no resource type.
    for (const Case& c : cases) EXPECT_EQ(c.type, resourceTypeForSubType(c.subType)) << c.subType;
}

TEST_F(SecurityRequests, AccessCheckAnswersNeedEveryField) {
    const Fields full = {{"responseId", "3"}, {"resource", "00ff"}, {"type", "FileLock"},
                         {"userId", "u1"},    {"rights", "19"},     {"name", "Module A"}};
    AccessCheckAnswer a;
    ASSERT_TRUE(readAccessCheckResponse(received(MT_ACCESS_CHECK_RESPONSE, full), a));
    EXPECT_EQ(3, a.responseId);
    EXPECT_EQ(19, a.rights);
    // Combines three fields of the answer: the resource becomes the name, the subtype FileLock
    // becomes the type LOCK, and the name becomes the display name.
    const Resource r = a.cachedResource();
    EXPECT_EQ("00ff", r.name);
    EXPECT_EQ(LOCK, r.type);
    EXPECT_EQ("Module A", r.displayName);
    EXPECT_TRUE(takeLog().empty());

    // Leaves out each of the six fields in turn, so a field the reader forgot to require would
    // show up as an unexpected success.
    for (const auto& field : full) {
        AccessCheckAnswer partial;
        EXPECT_FALSE(readAccessCheckResponse(received(MT_ACCESS_CHECK_RESPONSE, full, field.first), partial))
            << field.first;
        // Only the two integer fields leave a log line when missing; a missing text makes the
        // reader return false silently.
        const bool integer = field.first == "responseId" || field.first == "rights";
        EXPECT_EQ(integer ? std::vector<std::string>{IntegerLine} : std::vector<std::string>{}, takeLog())
            << field.first;
    }
    Fields notNumber = full;
    // Index 4 is the rights field, so the order of the list above matters here. "all" is present
    // but not a number and must fail just like a missing field.
    notNumber[4].second = "all";
    EXPECT_FALSE(readAccessCheckResponse(received(MT_ACCESS_CHECK_RESPONSE, notNumber), a));
    EXPECT_EQ(std::vector<std::string>{IntegerLine}, takeLog());
}

TEST_F(SecurityRequests, IdentificationAnswersNeedTheUserOnlyWhenIdentified) {
    const Fields common = {{"responseId", "4"}, {"type", "IdentifyFromUsernamePass"}, {"procConnId", "12"}};
    Fields identified = common;
    identified.push_back({"identified", "1"});
    // The flags carry unusual values on purpose: 2 for mayManage and -1 for mayArchive must both
    // count as true, since anything but 0 does.
    const Fields user = {{"userClass", "4"},       {"userId", "0123456789abcdef"}, {"username", "anna"},
                         {"userDn", "CN=Anna"},    {"passwordNeedsChange", "0"},   {"mayManage", "2"},
                         {"mayEditUserList", "0"}, {"mayEditGroupList", "1"},      {"mayOverrideAccessControls", "0"},
                         {"mayArchive", "-1"}};
    identified.insert(identified.end(), user.begin(), user.end());

    IdentifyUserAnswer full = readIdentifyUserResponse(received(MT_IDENTIFY_USER_RESPONSE, identified));
    ASSERT_TRUE(full.complete);
    EXPECT_EQ(1, full.identified);
    EXPECT_EQ(12, full.procConnId);
    EXPECT_EQ("IdentifyFromUsernamePass", full.type);
    EXPECT_EQ("anna", full.user.username);
    EXPECT_EQ("CN=Anna", full.user.userDn);
    EXPECT_EQ("0123456789abcdef", full.user.userId);
    EXPECT_EQ(4, full.user.userClass);
    // These two are not fields of the user list; the reader sets them once the whole user has been
    // read.
    EXPECT_TRUE(full.user.identified && full.user.upToDate);
    EXPECT_TRUE(full.user.mayManage && full.user.mayEditGroupList && full.user.mayArchive);
    EXPECT_FALSE(full.user.passwordNeedsChange || full.user.mayEditUserList || full.user.mayOverrideAccessControls);
    EXPECT_TRUE(takeLog().empty());

    // With "identified" at 0 or 2 the answer is complete without a user, so only 1 calls for the
    // user fields. When the type is missing, identified stays 0 although the message says 1, which
    // shows that reading stops at the first field it cannot get.
    struct Case {
        const char* what;
        Fields fields;
        const char* without;
        bool complete;
        int identified;
        std::string type;
    } cases[] = {
        {"not identified needs no user",
         [&] {
             Fields f = common;
             f.push_back({"identified", "0"});
             return f;
         }(),
         "", true, 0, "IdentifyFromUsernamePass"},
        {"identified without mayArchive", identified, "mayArchive", false, 1, "IdentifyFromUsernamePass"},
        {"identified without userId", identified, "userId", false, 1, "IdentifyFromUsernamePass"},
        {"no identified", identified, "identified", false, 0, "IdentifyFromUsernamePass"},
        {"no type", identified, "type", false, 0, ""},
        {"other value of identified",
         [&] {
             Fields f = common;
             f.push_back({"identified", "2"});
             return f;
         }(),
         "", true, 2, "IdentifyFromUsernamePass"},
    };
    for (const Case& c : cases) {
        const IdentifyUserAnswer a = readIdentifyUserResponse(received(MT_IDENTIFY_USER_RESPONSE, c.fields, c.without));
        EXPECT_EQ(c.complete, a.complete) << c.what;
        EXPECT_EQ(c.identified, a.identified) << c.what;
        EXPECT_EQ(c.type, a.type) << c.what;
        // An incomplete answer with identified at 1 must not leave behind a user that looks
        // identified.
        EXPECT_FALSE(a.user.identified) << c.what;
        // The lines are discarded, because this table does not check which failures are logged.
        takeLog();
    }
}

TEST_F(SecurityRequests, DirectoryUserAnswersNeedSuccessAndText) {
    // Complete means that the answer could be read, not that the request succeeded: a 0 with a
    // text is complete. The second row has no responseId and is still accepted. In the third row
    // successful is already 1 although the text is missing, so complete has to be looked at first.
    struct Case {
        Fields fields;
        bool complete;
        int successful;
        std::string text;
    } cases[] = {
        {{{"responseId", "5"}, {"successful", "1"}, {"logMessage", "saved"}}, true, 1, "saved"},
        {{{"successful", "0"}, {"logMessage", "User exists: 100%"}}, true, 0, "User exists: 100%"},
        {{{"successful", "1"}}, false, 1, ""},
        {{{"logMessage", "lost"}}, false, 0, ""},
        {{{"successful", "yes"}, {"logMessage", "x"}}, false, 0, ""},
    };
    for (const Case& c : cases) {
        // Both kinds of answer share one reader and must give the same results for the same
        // fields.
        for (const std::string& name : {MT_SIGN_NRD_USERS_RESPONSE, MT_SAVE_NRD_USER_RESPONSE}) {
            const DirectoryUserAnswer a = readDirectoryUserResponse(received(name, c.fields));
            EXPECT_EQ(c.complete, a.complete) << c.text;
            EXPECT_EQ(c.successful, a.successful) << c.text;
            EXPECT_EQ(c.text, a.logMessage) << c.text;
        }
    }
}

}  // namespace
