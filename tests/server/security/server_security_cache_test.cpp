// The cache of users and rights, the request lists and the timed expiry of
// rights and list entries, on a clock the tests move by hand.
#include "server/security/server_security_cache_timed.h"

#include <string>
#include <vector>

#include "security_test_support.h"
#include "server/security/server_security_requests.h"

namespace {

using namespace ServerSecurity;

// Log output is compared with these two texts character for character, so they have to stay equal
// to what the cache writes.
const char NoRequestLine[] = "Corresponding request couldn't be find for response.";
const char IntegerLine[] = "Message paramater couldn't be converted to an integer value.";

class SecurityCache : public securitytest::LoggedTest {
protected:
    // Declared before cache, because members are initialised in order of declaration and the
    // callback given to the cache reads this one. The callback holds this and not a copy of the
    // value, so an assignment in a test is what the cache sees at its next look. The time-out is
    // 30.
    int64_t clock = 100;
    ServerSecurityCacheTimed cache{30, [this] { return clock; }};

    // Answers whether rights are cached for the user and leaves them in out. On a miss out keeps
    // its old value, which a preset of -1 makes visible.
    bool rights(const Resource& r, const std::string& user, int& out) { return cache.getUserRights(r, user, out); }
    bool hasRights(const Resource& r, const std::string& user) {
        int ignored = 0;
        return cache.getUserRights(r, user, ignored);
    }
};

ServerSecurityMessage answer(const std::string& name, const std::vector<std::pair<std::string, std::string>>& params) {
    ServerSecurityMessage m(name);
    for (const auto& p : params) m.addParam(p.first, p.second);
    return m;
}

ServerSecurityMessage identifyAnswer(int responseId, const std::string& connId, const std::string& type) {
    return answer(
        MT_IDENTIFY_USER_RESPONSE,
        {{"responseId", std::to_string(responseId)}, {"procConnId", connId}, {"type", type}, {"identified", "0"}});
}

// Name and type together pick the entry. Node and lock 00ff therefore hold separate rights for u1,
// Read and Modify, while both adds for the node share one entry, which keeps the display name of
// the first.
TEST_F(SecurityCache, ResourcesAreKeyedByNameAndType) {
    const Resource node("00ff", NODE, "Requirements");
    cache.addUserRights(node, "u1", IAccessControl::Read);
    cache.addUserRights(Resource("00ff", NODE, "Other name"), "u2", IAccessControl::All);
    cache.addUserRights(Resource("00ff", LOCK), "u1", IAccessControl::Modify);

    EXPECT_EQ("Requirements", cache.getUpdatedResource(Resource("00ff", NODE)).displayName);
    EXPECT_EQ("", cache.getUpdatedResource(Resource("00ff", LOCK)).displayName);
    EXPECT_EQ("asked", cache.getUpdatedResource(Resource("0100", NODE, "asked")).displayName);
    int r = -1;
    ASSERT_TRUE(rights(node, "u1", r));
    EXPECT_EQ(IAccessControl::Read, r);
    ASSERT_TRUE(rights(Resource("00ff", LOCK), "u1", r));
    EXPECT_EQ(IAccessControl::Modify, r);
    r = -1;
    EXPECT_FALSE(rights(node, "u3", r));
    EXPECT_FALSE(rights(Resource("00fe", NODE), "u1", r));
    EXPECT_EQ(-1, r);
    // Byte order, shorter first on a common prefix; high bytes after ASCII.
    EXPECT_TRUE(Resource("00f", NODE) < Resource("00ff", UNKNOWN));
    // The bytes compare as unsigned, so 0x7a is below 0xe9. As signed char, 0xe9 would be -23 and
    // sort in front.
    EXPECT_TRUE(Resource("z", NODE) < Resource("\xe9", UNKNOWN));
    EXPECT_FALSE(Resource("a", NODE, "x") < Resource("a", NODE, "y"));

    cache.addUserRights(node, "u1", IAccessControl::Control);
    ASSERT_TRUE(rights(node, "u1", r));
    EXPECT_EQ(IAccessControl::Control, r);
}

TEST_F(SecurityCache, ResourceEntriesGoWithTheirLastUser) {
    const Resource node("00ff", NODE, "Shown");
    cache.addUserRights(node, "u1", 1);
    cache.addUserRights(node, "u2", 3);
    cache.removeUserRights(node, "u1");
    EXPECT_FALSE(hasRights(node, "u1"));
    EXPECT_TRUE(hasRights(node, "u2"));
    cache.removeUserRights(node, "u3");
    cache.removeUserRights(Resource("other", NODE), "u2");
    cache.removeUserRights(node, "u2");
    EXPECT_FALSE(hasRights(node, "u2"));
    // The empty name shows that the entry itself is gone: had only its user list been emptied,
    // Shown would still come back.
    EXPECT_EQ("", cache.getUpdatedResource(Resource("00ff", NODE)).displayName);

    cache.addUserRights(node, "u1", 1);
    cache.addUserRights(node, "u2", 1);
    cache.removeResource(node);
    cache.removeResource(node);
    EXPECT_FALSE(hasRights(node, "u1"));
    EXPECT_FALSE(hasRights(node, "u2"));
}

TEST_F(SecurityCache, UsersByConnection) {
    User untouched;
    untouched.username = "before";
    User out = untouched;
    EXPECT_FALSE(cache.getUser(7, out));
    EXPECT_EQ("before", out.username);
    cache.markUsersAsOutDated();

    User u;
    u.userDn = "CN=a";
    u.userId = "0123456789abcdef";
    u.userClass = 4;
    u.username = "anna";
    u.identified = u.upToDate = u.mayManage = u.mayArchive = true;
    cache.addUpdateUser(7, u);
    cache.addUpdateUser(8, u);
    // Marking clears upToDate; the other flags, the DN and the class checked below stay as they
    // were added.
    cache.markUsersAsOutDated();
    ASSERT_TRUE(cache.getUser(7, out));
    EXPECT_FALSE(out.upToDate);
    EXPECT_TRUE(out.identified && out.mayManage && out.mayArchive);
    EXPECT_FALSE(out.mayEditUserList || out.passwordNeedsChange);
    EXPECT_EQ("CN=a", out.userDn);
    EXPECT_EQ(4, out.userClass);

    User other;
    other.username = "bert";
    // An update replaces the whole record and does not merge it, so the flags set for anna are
    // false again.
    cache.addUpdateUser(7, other);
    ASSERT_TRUE(cache.getUser(7, out));
    EXPECT_EQ("bert", out.username);
    EXPECT_FALSE(out.identified || out.mayManage);
    cache.removeUser(7);
    cache.removeUser(7);
    EXPECT_FALSE(cache.getUser(7, out));
    EXPECT_TRUE(cache.getUser(8, out));
}

TEST_F(SecurityCache, ARequestAskedAgainIsTheOneAlreadyWaiting) {
    const ServerSecurityMessage first = makeAccessCheckRequest(MST_ACRT_FILE_OPEN, "00ff", "u1", 1000);
    const ServerSecurityMessage again = makeAccessCheckRequest(MST_ACRT_FILE_OPEN, "00ff", "u1", 2000);
    const ServerSecurityMessage lock = makeAccessCheckRequest(MST_ACRT_FILE_LOCK, "00ff", "u1", 1000);
    ASSERT_NE(first.getId(), again.getId());
    EXPECT_FALSE(cache.isInWaitingList(first));
    cache.addToWaitingList(first);
    EXPECT_TRUE(cache.isInWaitingList(again));
    EXPECT_FALSE(cache.isInWaitingList(lock));
    // An equal request is already waiting, so no second entry is made and the list never learns
    // the id of this copy. Removing or answering the request takes the id of the first.
    cache.addToWaitingList(again);
    EXPECT_EQ(1u, cache.waitingCount());
    // The first copy, with its id, stays.
    EXPECT_FALSE(cache.removeFromWaitingList(again.getId()));
    EXPECT_TRUE(cache.removeFromWaitingList(first.getId()));
    EXPECT_FALSE(cache.removeFromWaitingList(first.getId()));
    EXPECT_FALSE(cache.isInWaitingList(again));
}

// An answer names its request through responseId and is filed only if that request is waiting and
// of the matching kind. For an identification the connection and the sub-type must agree as well.
// Filing takes the request off the waiting list and puts it on the processed list.
TEST_F(SecurityCache, AnswersAreFiledUnderTheRequestOfTheirKind) {
    const ServerSecurityMessage identify = makeIdentifyUserRequest(MST_IU_USERNAME_PASS, 12, "", "anna", "pw", 1000);
    const ServerSecurityMessage sign = makeSignNrdUsersRequest(1000);
    cache.addToWaitingList(identify);
    cache.addToWaitingList(sign);

    // A refusal logs NoRequestLine. When responseId is absent or no number, IntegerLine comes
    // first: the conversion fails, and the search then goes on without finding a request.
    struct Case {
        const char* what;
        ServerSecurityMessage response;
        std::vector<std::string> log;
    } refused[] = {
        {"no waiting request", identifyAnswer(999999, "12", MST_IU_USERNAME_PASS), {NoRequestLine}},
        {"no responseId", answer(MT_IDENTIFY_USER_RESPONSE, {{"procConnId", "12"}}), {IntegerLine, NoRequestLine}},
        {"responseId not a number",
         answer(MT_SIGN_NRD_USERS_RESPONSE, {{"responseId", "x"}}),
         {IntegerLine, NoRequestLine}},
        {"answer of another kind",
         answer(MT_SAVE_NRD_USER_RESPONSE, {{"responseId", std::to_string(identify.getId())}}),
         {NoRequestLine}},
        {"access check for an identification",
         answer(MT_ACCESS_CHECK_RESPONSE, {{"responseId", std::to_string(sign.getId())}}),
         {NoRequestLine}},
        {"unknown name", answer(MT_UNKNOWN, {{"responseId", std::to_string(sign.getId())}}), {NoRequestLine}},
        {"another connection", identifyAnswer(identify.getId(), "13", MST_IU_USERNAME_PASS), {NoRequestLine}},
        {"no connection",
         answer(MT_IDENTIFY_USER_RESPONSE,
                {{"responseId", std::to_string(identify.getId())}, {"type", MST_IU_USERNAME_PASS}}),
         {NoRequestLine}},
        {"another sub-type", identifyAnswer(identify.getId(), "12", MST_IU_DN), {NoRequestLine}},
    };
    for (const Case& c : refused) {
        cache.addToProcessedList(c.response);
        // Only the lines since the last call come back, so each case is checked against its own.
        // The counts show that a refused answer uses up no request, which the later cases rely on.
        EXPECT_EQ(c.log, takeLog()) << c.what;
        EXPECT_EQ(2u, cache.waitingCount()) << c.what;
        EXPECT_EQ(0u, cache.processedCount()) << c.what;
    }

    // The same connection written another way is the same number.
    cache.addToProcessedList(identifyAnswer(identify.getId(), " 12", MST_IU_USERNAME_PASS));
    cache.addToProcessedList(
        answer(MT_SIGN_NRD_USERS_RESPONSE, {{"responseId", std::to_string(sign.getId())}, {"successful", "1"}}));
    EXPECT_TRUE(takeLog().empty());
    EXPECT_EQ(0u, cache.waitingCount());
    const ServerSecurityMessage askedAgain = makeIdentifyUserRequest(MST_IU_USERNAME_PASS, 12, "", "anna", "pw", 2000);
    EXPECT_FALSE(cache.isInWaitingList(askedAgain));
    ASSERT_TRUE(cache.isInProcessedList(askedAgain));
    const ServerSecurityMessage filed = cache.getResponse(askedAgain);
    EXPECT_EQ(MT_IDENTIFY_USER_RESPONSE, filed.getName());
    std::string connId;
    ASSERT_TRUE(filed.getParamValue("procConnId", connId));
    EXPECT_EQ(" 12", connId);
    // Removal goes by content, so this later copy clears the entry filed for identify. The second
    // call finds none and is harmless.
    cache.removeFromProcessedList(askedAgain);
    cache.removeFromProcessedList(askedAgain);
    EXPECT_FALSE(cache.isInProcessedList(identify));
    EXPECT_TRUE(cache.isInProcessedList(sign));

    // Asking for an answer that is not there gives an empty message and
    // files nothing.
    const ServerSecurityMessage none = cache.getResponse(identify);
    EXPECT_EQ(MT_UNKNOWN, none.getName());
    EXPECT_FALSE(cache.isInProcessedList(identify));
}

// An entry goes once its age is above 30: added at 100, u1 is kept at 130 and gone at 131. The
// deadline applies to the whole resource, so the same sweep also takes u2, who was added only at
// 120.
TEST_F(SecurityCache, RightsAreKeptAtTheTimeOutAndDroppedASecondLater) {
    cache.clearExpiredItems();
    const Resource node("00ff", NODE);
    cache.addUserRights(node, "u1", 1);
    clock = 120;
    cache.addUserRights(node, "u2", 3);
    clock = 130;
    cache.clearExpiredItems();
    EXPECT_TRUE(hasRights(node, "u1"));
    clock = 131;
    cache.clearExpiredItems();
    EXPECT_FALSE(hasRights(node, "u1"));
    EXPECT_FALSE(hasRights(node, "u2"));

    // The second entry still removes what was cached again meanwhile.
    clock = 140;
    // Two deadlines are now open for the node. The one from 120 takes this new entry along at 151,
    // at an age of 11; the one from 140 runs out at 171 and finds nothing left.
    cache.addUserRights(node, "u2", 3);
    clock = 150;
    cache.clearExpiredItems();
    EXPECT_TRUE(hasRights(node, "u2"));
    clock = 151;
    cache.clearExpiredItems();
    EXPECT_FALSE(hasRights(node, "u2"));
    clock = 171;
    cache.clearExpiredItems();
    EXPECT_FALSE(hasRights(node, "u2"));
}

// Filing an answer starts a deadline of its own. Answered at 110, sign is still there at 131, when
// access goes unanswered, and drops out at 141.
TEST_F(SecurityCache, AnUnansweredRequestCostsOneDeadline) {
    const ServerSecurityMessage access = makeAccessCheckRequest(MST_ACRT_FILE_OPEN, "00ff", "u1", 1000);
    const ServerSecurityMessage sign = makeSignNrdUsersRequest(1000);
    cache.addToWaitingList(access);
    cache.addToWaitingList(sign);
    clock = 110;
    cache.addToProcessedList(answer(MT_SIGN_NRD_USERS_RESPONSE, {{"responseId", std::to_string(sign.getId())}}));
    clock = 130;
    cache.clearExpiredItems();
    EXPECT_TRUE(cache.isInWaitingList(access));
    clock = 131;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInWaitingList(access));
    EXPECT_TRUE(cache.isInProcessedList(sign));
    clock = 141;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInProcessedList(sign));

    // An entry made anew is not cut short by the deadline of the one before.
    clock = 150;
    // The times are chosen to tell the deadlines apart: sign waits from 150, its answer is filed
    // at 160, and signAgain waits from 170. They run out at 181, 191 and 201, and only the last
    // two may remove anything.
    cache.addToWaitingList(sign);
    clock = 160;
    const ServerSecurityMessage signAgain = makeSignNrdUsersRequest(2000);
    // Adds nothing, since the equal request sign is still waiting. The answer below therefore has
    // to carry the id of sign.
    cache.addToWaitingList(signAgain);
    cache.addToProcessedList(answer(MT_SIGN_NRD_USERS_RESPONSE, {{"responseId", std::to_string(sign.getId())}}));
    clock = 170;
    cache.addToWaitingList(signAgain);
    clock = 190;
    cache.clearExpiredItems();
    EXPECT_TRUE(cache.isInProcessedList(sign));
    EXPECT_TRUE(cache.isInWaitingList(signAgain));
    // The processed entry is now 31 old and goes. signAgain is 21 old and stays, although a
    // deadline counted from the add at 160 would be over too.
    clock = 191;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInProcessedList(sign));
    EXPECT_TRUE(cache.isInWaitingList(signAgain));
    clock = 201;
    cache.clearExpiredItems();
    EXPECT_FALSE(cache.isInWaitingList(signAgain));
    EXPECT_TRUE(takeLog().empty());
}

}  // namespace
