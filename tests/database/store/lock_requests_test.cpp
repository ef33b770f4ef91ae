// Lock-availability requests: which waiting requests a notice answers, in
// what order, and what a failed send or an ended session does to them.
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/lock_requests.h"
#include "database/store/token_stream.h"
#include "database/store/tree_locks.h"
#include "tests/database/store/lock_session_fake.h"
#include "tests/database/store/temp_data_dir.h"

namespace {

using namespace OrvexdProtocol;
using locktest::FakeSessions;

class LockRequests : public TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        // Both registries are static and outlive a test, so they are emptied before and after each
        // one; a leftover request would otherwise be answered in the next test.
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
        fake.live = {1, 2, 3};
    }
    void TearDown() override {
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
        TempDataDir::TearDown();
    }
    // A lock file whose holders are sessions by connection id.
    void holders(const std::vector<int32_t>& connections) {
        TreeLockList list;
        for (int32_t c : connections) {
            treelock h;
            h.user = "u" + std::to_string(c);
            h.date = "d";
            h.host = "h";
            h.shared = 1;
            h.connection = c;
            list.push_back(h);
        }
        OrvexdProtocol::DBFILE* file = nullptr;
        // The order matters: the file is opened, bound to the token stream, filled with the
        // records and closed. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(db_fcopen_proc((lock + "c").c_str(), SWrite, &file, nullptr, CachePlain, false), nullptr);
        db_ftoken_init(nullptr, nullptr, "lock", file, 0, 0);
        ASSERT_TRUE(db_write_lock_records(list));
        ASSERT_EQ(token_close(), nullptr);
    }
    // An id of 0 asks to hear of every change, any other id asks for the lock to become free. The
    // result is null or an error text.
    const char* request(int32_t connection, uint32_t id, const char* message = "", int32_t kind = 0) {
        return process_tree_lock_request(lock.c_str(), "u", "Requester", kind, id, FakeSessions::session(connection),
                                         "Item", message, true);
    }
    LockIndex index(int32_t kind = 0) const { return LockIndex{lock, kind, "Item"}; }
    // Swapping empties the record as it is read, so each call returns only what was sent since the
    // last one.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        out.swap(fake.sent);
        return out;
    }

    // Installs the session hooks when built and removes them when destroyed, which comes after
    // TearDown().
    FakeSessions fake;
    const std::string lock = path("m.lck");
};

// There is no lock file and so no holder: the answer goes out within the request itself, without a
// housekeeping pass.
TEST_F(LockRequests, NoHolderAnswersAtOnce) {
    ASSERT_EQ(request(2, 5), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 2 Item 0 5"}));
    EXPECT_TRUE(LockRequest::getRequests().empty()) << "nothing waits";
}

// The second id, 6, and the repeated 0 are dropped because connection 2 already waits in that way.
// The id 5 that came first stays, and the request with id 0 is answered before it.
TEST_F(LockRequests, OneConnectionWaitsOnceWithAnIdAndOnceForEveryChange) {
    holders({1});
    ASSERT_EQ(request(2, 5), nullptr);
    ASSERT_EQ(request(2, 6), nullptr);
    ASSERT_EQ(request(2, 0), nullptr);
    ASSERT_EQ(request(2, 0), nullptr);
    EXPECT_TRUE(sent().empty());
    // Flagging only notes the lock; the messages go out in sendAllLockAvailableMessages(). True
    // means the lock is free, and connection 0 means the notice is for everyone.
    index().flagLockAvailable(true, 0);
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 2 Item 0 0", "K 2 Item 0 5"}));
    EXPECT_TRUE(LockRequest::getRequests().empty());
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
}

TEST_F(LockRequests, ASharedTakeTellsOnlyTheRequestsOfEveryChange) {
    holders({1});
    ASSERT_EQ(request(2, 0), nullptr);
    ASSERT_EQ(request(3, 9), nullptr);
    index().flagLockAvailable(false, 0);  // a shared take
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 2 Item 0 0"}));
    // Answering a request removes it, so connection 2 hears nothing this time and only the request
    // with id 9 is left.
    index().flagLockAvailable(true, 0);  // the last holder released
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 3 Item 0 9"}));
}

TEST_F(LockRequests, ANoticeForOneConnectionAnswersOnlyIt) {
    holders({1});
    ASSERT_EQ(request(2, 4), nullptr);
    ASSERT_EQ(request(3, 4), nullptr);
    // Both requests carry id 4, so only the connection number in the notice can tell them apart.
    index().flagLockAvailable(true, 3);
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 3 Item 0 4"}));
    ASSERT_EQ(LockRequest::getRequests().size(), 1u);
    EXPECT_EQ(LockRequest::getRequests().begin()->second.size(), 1u) << "connection 2 still waits";
}

TEST_F(LockRequests, AWithdrawnNoticeSendsNothing) {
    holders({1});
    ASSERT_EQ(request(2, 0), nullptr);
    index().flagLockAvailable(false, 0);
    // Takes back the notice before any pass has sent it.
    index().flagLockUnavailable();  // an exclusive take before housekeeping
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_TRUE(sent().empty());
    // Without a waiting request nothing is flagged at all.
    LockIndex other{lock, 1, "Other"};
    other.flagLockAvailable(true, 0);
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
}

TEST_F(LockRequests, EndedSessionsAreDroppedAndKindsAreSeparateLocks) {
    holders({1});
    ASSERT_EQ(request(2, 7, "", 1), nullptr);
    ASSERT_EQ(request(3, 8, "", 2), nullptr);
    // The session hook now returns null for connection 2. The pass then drops its request without
    // sending, and the lock's entry goes with its last request.
    fake.live.erase(2);
    index(1).flagLockAvailable(true, 0);
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(LockRequest::getRequests().size(), 1u) << "only kind 2 still waits";
    EXPECT_EQ(LockRequest::getRequests().begin()->first.kind, 2);
}

// The two locks are handled in order of their keys. The send for the first fails, its request is
// removed anyway and the pass stops before the second, yet both notices stay. The next pass finds
// nobody waiting for the first lock and sends only for the second.
TEST_F(LockRequests, AFailedLastSendKeepsTheNoticesForTheNextPass) {
    holders({1});
    const LockIndex a{lock, 0, "A"}, b{lock, 1, "B"};
    // The braces hold the id and then the connection. Requests added directly need no lock file
    // with holders.
    LockRequest{1, 2}.addLockRequest(a);
    LockRequest{2, 2}.addLockRequest(b);
    a.flagLockAvailable(true, 0);
    b.flagLockAvailable(true, 0);
    fake.failSends = "broken";
    EXPECT_STREQ(LockIndex::sendAllLockAvailableMessages(), "broken");
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 2 A 0 1"})) << "the pass ended after the first lock";
    EXPECT_EQ(LockIndex::getAvailableRequestedLocks().size(), 2u);
    fake.failSends = nullptr;
    ASSERT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"K 2 B 1 2"})) << "the failed request was answered all the same";
}

TEST_F(LockRequests, MessagesGoToTheHoldersOfLiveSessions) {
    // Connection 9 is a holder in the file but is not among the live sessions, so it gets no
    // message.
    holders({1, 3, 9});
    ASSERT_EQ(request(2, 0, "please save"), nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"O 2 1 Lock request message from Requester@host: please save",
                                                "O 2 3 Lock request message from Requester@host: please save"}));
    fake.failSends = "gone";
    // Connection 2 already waits with id 0, but the message is still sent to the holders.
    EXPECT_STREQ(request(2, 0, "again"), "gone");
    EXPECT_EQ(sent().size(), 1u) << "the first failure stops the messages";
}

}  // namespace
