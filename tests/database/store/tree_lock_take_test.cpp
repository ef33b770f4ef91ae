// Taking and releasing tree locks and handing out locked numbers through
// staged levels of the session's own: who is refused and with what, the
// identifiers of shared holders, annotation conflicts, the notices a change
// flags, and the counter files after their commit.
#include <string>
#include <vector>

#include "database/store/lock_requests.h"
#include "database/store/lock_sessions.h"
#include "database/store/token_stream.h"
#include "database/store/tree_locks.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "tests/database/store/staged_fixture.h"

namespace {

using namespace OrvexdProtocol;

// The lambdas in kHooks capture nothing, so they cannot reach a fixture's members; this pointer
// lends them the session list of the running test. SetUp fills it before it installs the hooks.
std::vector<Process*>* liveSessions = nullptr;

// The initialisers are positional, so their order must follow the fields of LockSessionHooks.
const LockSessionHooks kHooks = {
    [](int32_t connId) -> LockHolder* {
        for (Process* p : *liveSessions)
            if (p->connId == connId) return p;
        // Null tells the lock code that the connection's session is over. A test ends a session
        // simply by leaving it out of live, without destroying the Process.
        return nullptr;
    },
    [](const LockHolder* h) { return static_cast<const Process*>(h)->connId; },
    [](const LockHolder*) -> const char* { return "host"; },
    [](LockHolder*, const char*, int32_t, uint32_t) -> const char* { return nullptr; },
    [](LockHolder*, LockHolder*, const char*, const char*) -> const char* { return nullptr; },
    [](const char*, const char*) {},
    [](const char*, const char*) { return false; },
};

// Runs two sessions against one lock file and one counter file. The helpers lock() and number()
// each claim the staged name, make the call under test and check that the claim is gone, so a test
// can chain calls freely from either session.
class TreeLockTake : public StagedFixture {
protected:
    void SetUp() override {
        StagedFixture::SetUp();
        liveSessions = &live;
        db_set_lock_session_hooks(&kHooks);
        // The requests and notices sit behind static accessors and outlive a fixture, so they are
        // emptied before and after each test; otherwise a leftover request could flag notices
        // here.
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
        a = session();
        // The ids are fixed because tests compare them literally, as in the stored connection 11
        // or the notice "free/12".
        a->connId = 11;
        b = session();
        b->connId = 12;
        live = {a, b};
    }
    void TearDown() override {
        // The hooks go first, while live still exists, because the connection lookup walks that
        // vector.
        db_set_lock_session_hooks(nullptr);
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
        StagedFixture::TearDown();
    }

    // Holds copies of everything the call returns, so the refusal text can be freed before the
    // outcome is examined.
    struct Outcome {
        std::string text;  // "" for success
        std::string identifier, holderUser, holderHost;
    };
    // A take or release as the data request makes it: the staged name claimed first.
    Outcome lock(Process* s, const char* user, int32_t mode, int32_t kind = 0, const char* annotation = "",
                 const std::string& identifier = "", bool release = false, bool serverSide = false) {
        bool acquired = false;
        EXPECT_EQ(db_staged_write_lock(s, "/m.lck", &acquired), nullptr);
        EXPECT_TRUE(acquired);
        Outcome out;
        // The identifier travels both ways: a shared take fills it in, and a release passes it
        // back to say which holding is meant.
        out.identifier = identifier;
        const char* text =
            db_fgen_tree_lock(full("m.lck").c_str(), "/m.lck", user, "host", annotation, "Module", "Item 7", "lock",
                              out.identifier, out.holderUser, out.holderHost, kind, mode, release, s, serverSide);
        // Null means success and becomes "". The copy must be made here, since the text may be
        // deleted just below.
        out.text = text ? text : "";
        // Only a refusal that names a holder hands over allocated text. Annotation conflicts leave
        // holderUser empty, and their text is not deleted.
        if (!out.holderUser.empty()) {
            EXPECT_EQ(Str_Delete_Ex(nullptr, text), 1) << "a refusal is the caller's own text";
        }
        // This applies to takes, refusals and releases alike; a claim left behind would make the
        // next lock() fail to acquire the name.
        EXPECT_FALSE(serv_heldLock(s, "/m.lck")) << "the claim was taken over";
        return out;
    }
    // Loads without a user or removal, so only holders of ended sessions are filtered out. The
    // newest holder comes first.
    TreeLockList holders() {
        TreeLockList list;
        EXPECT_EQ(db_load_locks(full("m.lck").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, false, list),
                  nullptr);
        return list;
    }
    // For a step of -1 value is the number to raise the counter to, and it returns the resulting
    // count. For a step of 0 or more it returns the count before the step.
    const char* number(Process* s, int32_t step, int32_t& value, const char* token = "Next",
                       const char* alternative = "") {
        bool acquired = false;
        EXPECT_EQ(db_staged_write_lock(s, "/absno.dt", &acquired), nullptr);
        bool deferred = false;
        const char* e = db_fget_next_locked_number(full("absno").c_str(), "/absno.dt", "w1", "w2", step, "absno", token,
                                                   alternative, value, s, &deferred);
        // A deferred change is only staged, so the helper commits it itself. That is why the claim
        // is checked after the commit, and why a following stored() sees the new count.
        if (deferred) {
            bool rolled = false;
            const char* error = nullptr;
            EXPECT_EQ(db_commit_roll(s, true, &rolled, &error), CommitRolled) << error;
        }
        EXPECT_FALSE(serv_heldLock(s, "/absno.dt"));
        return e;
    }
    int32_t stored(const char* token = "Next") {
        // A step of 0 reads without advancing. No test expects -99, so a call that left value
        // untouched would show up in the comparison.
        int32_t value = -99;
        EXPECT_EQ(number(a, 0, value, token), nullptr);
        return value;
    }

    std::vector<Process*> live;
    Process* a = nullptr;
    Process* b = nullptr;
};

TEST_F(TreeLockTake, ExclusiveHolderRefusesWithItsDate) {
    EXPECT_EQ(lock(a, "ann", 1).text, "");
    ASSERT_EQ(holders().size(), 1u);
    const treelock held = holders().front();
    EXPECT_EQ(held.shared, 0);
    EXPECT_EQ(held.connection, 11);
    EXPECT_FALSE(held.hasIdentifier);
    // An exclusive holder blocks every mode tried, shared or not, and the refusal text is the date
    // of the holding.
    for (int32_t mode : {0, 1, 2, 3}) {
        const Outcome refused = lock(b, "bob", mode);
        EXPECT_EQ(refused.text, held.date) << mode;
        EXPECT_EQ(refused.holderUser, "ann");
        EXPECT_EQ(refused.holderHost, "host");
    }
    EXPECT_EQ(holders().size(), 1u) << "a refusal writes nothing";
    EXPECT_TRUE(journalText().empty()) << "every record done";
}

TEST_F(TreeLockTake, SharedHoldersRefuseModeZeroAndJoinOthers) {
    const Outcome first = lock(a, "ann", 2);
    EXPECT_EQ(first.text, "");
    // Only the nine characters of "ann-host-" are compared, because the date that follows changes
    // from run to run.
    EXPECT_EQ(first.identifier.compare(0, 9, "ann-host-"), 0) << first.identifier;
    Outcome refused = lock(b, "bob", 0);
    EXPECT_EQ(refused.text, "Item Item 7 locked (shared) by 1 user");
    // With shared holders, holderUser is a list: the count, then a user and host pair for each
    // holder.
    EXPECT_EQ(refused.holderUser, "1,ann,host");
    EXPECT_EQ(lock(b, "bob", 2).text, "");
    refused = lock(b, "carl", 4);  // mode & 3 == 0
    EXPECT_EQ(refused.text, "Item Item 7 locked (shared) by 2 users");
    EXPECT_EQ(refused.holderUser, "2,bob,host,ann,host") << "the newest holder first";
    EXPECT_EQ(lock(b, "dora", 1).text, "") << "mode 1 joins shared holders";
}

// A shared identifier is user, host and date, and the date counts whole seconds. Two takes in the
// same second would collide, so the second gets a dot appended.
TEST_F(TreeLockTake, SharedIdentifiersOfOneUserAtOneMomentDiffer) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt starts with no lock file; holders left from an earlier one would break the
        // expected size of 2.
        db_fcdelete(full("m.lck").c_str(), CacheStagedBackup);
        // The declarators are initialised left to right, so one is the older holding and ends up
        // at list[1].
        const Outcome one = lock(a, "ann", 2), two = lock(a, "ann", 2);
        const TreeLockList list = holders();
        ASSERT_EQ(list.size(), 2u);
        if (list[0].date != list[1].date) continue;  // a second passed between them
        EXPECT_EQ(one.identifier, "ann-host-" + list[1].date);
        EXPECT_EQ(two.identifier, one.identifier + ".");
        EXPECT_EQ(list[0].identifier, two.identifier);
        return;
    }
    FAIL() << "no two takes in one second";
}

TEST_F(TreeLockTake, AnnotationConflicts) {
    EXPECT_EQ(lock(a, "ann", 2, 1, "Obj:12 Attr:Text").text, "");
    struct Case {
        int session;  // 0 a, 1 b
        const char* annotation;
        const char* text;
    } cases[] = {
        {0, "Obj:12", "Duplicate lock annotation"},
        {1, "Obj:12 Attr:Text", "Lock is held by another session"},
        {1, "Obj:13 Attr:Text", ""},
        {1, "Obj:12 Attr:Other", ""},
    };
    // Granted cases add a holder, so the cases build on each other. "Obj:12" covers the whole
    // object and therefore clashes with the held "Obj:12 Attr:Text"; the message depends on
    // whether the same session holds it.
    for (const Case& c : cases) {
        const Outcome out = lock(c.session ? b : a, "u", 2, 1, c.annotation);
        EXPECT_EQ(out.text, c.text) << c.annotation;
        EXPECT_EQ(out.holderUser, "");
    }
    // A server-side request is told of the first holder, as for an exclusive one.
    const TreeLockList before = holders();
    const Outcome server = lock(b, "web", 2, 1, "Obj:12", "", false, true);
    EXPECT_EQ(server.text, before.front().date);
    EXPECT_EQ(server.holderUser, before.front().user);
    // Kind 0 does not look at annotations.
    EXPECT_EQ(lock(b, "any", 2, 0, "Obj:12").text, "");
}

TEST_F(TreeLockTake, HoldersOfEndedSessionsGoWithTheNextWrite) {
    EXPECT_EQ(lock(a, "ann", 1).text, "");
    // With connection 11 unknown, ann's exclusive holding is dropped on load. Otherwise bob would
    // be refused with her date.
    live = {b};  // a's session ended
    EXPECT_EQ(lock(b, "bob", 1).text, "");
    const TreeLockList list = holders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().user, "bob");
}

TEST_F(TreeLockTake, ReleasesAndTheNoticesTheyFlag) {
    // Must name the same file, kind and item that lock() passes by default, or the request would
    // never match.
    const LockIndex index{full("m.lck"), 0, "Item 7"};
    LockRequest{9, 12}.addLockRequest(index);
    // Shows a notice as state and connection, or "none" when there is no entry.
    auto notice = [&]() -> std::string {
        auto& notices = LockIndex::getAvailableRequestedLocks();
        auto it = notices.find(index);
        if (it == notices.end()) return "none";
        return std::string(it->second.available ? "free" : "changed") + "/" + std::to_string(it->second.connection);
    };
    const Outcome ann = lock(a, "ann", 2);
    EXPECT_EQ(notice(), "changed/0");
    const Outcome bob = lock(b, "bob", 2);
    EXPECT_EQ(lock(a, "ann", 2, 0, "", ann.identifier, true).text, "");
    EXPECT_EQ(notice(), "free/12") << "one shared holder left on a kind-0 lock: its connection is told";
    EXPECT_EQ(lock(a, "carl", 1).text, "") << "modes 1 and 3 pass shared holders";
    EXPECT_EQ(notice(), "none") << "an exclusive take withdraws the notice";
    // An exclusive holding has no identifier, so the user alone releases it. Bob's shared holding
    // remains, which brings back "free/12".
    EXPECT_EQ(lock(a, "carl", 1, 0, "", "", true).text, "");
    EXPECT_EQ(notice(), "free/12");
    EXPECT_EQ(lock(b, "bob", 2, 0, "", bob.identifier, true).text, "");
    // With no holder left there is no connection to tell, hence 0.
    EXPECT_EQ(notice(), "free/0");
    EXPECT_FALSE(exists(full("m.lckc")));
    EXPECT_FALSE(exists(full("m.lckb"))) << "the last release deletes the backup too";
    EXPECT_EQ(lock(b, "bob", 2, 0, "", "", true).text, "") << "nothing left to release";
}

// A release that matches nothing still reports success, so only the number of holders shows
// whether it took effect.
TEST_F(TreeLockTake, ReleaseNeedsTheHoldersIdentifier) {
    const Outcome ann = lock(a, "ann", 2);
    EXPECT_EQ(lock(a, "ann", 2, 0, "", "", true).text, "");
    EXPECT_EQ(holders().size(), 1u) << "a holding with an identifier needs it";
    EXPECT_EQ(lock(a, "other", 2, 0, "", ann.identifier, true).text, "");
    EXPECT_EQ(holders().size(), 1u) << "and its user";
    EXPECT_EQ(lock(a, "ann", 2, 0, "", ann.identifier, true).text, "");
    EXPECT_TRUE(holders().empty());
}

TEST_F(TreeLockTake, LockedNumbers) {
    int32_t value = 7;
    // There is no counter yet, and a step of -1 creates it with the given value.
    ASSERT_EQ(number(a, -1, value), nullptr);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(stored(), 7);
    value = 0;
    // Hands out 7 and stores 7 + 3 = 10, which reserves 7, 8 and 9 for the caller.
    ASSERT_EQ(number(a, 3, value), nullptr);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(stored(), 10);
    value = 5;
    ASSERT_EQ(number(b, -1, value), nullptr);
    EXPECT_EQ(value, 10) << "a counter never goes down";
    EXPECT_EQ(stored(), 10);
    EXPECT_TRUE(exists(full("absno.dtb")));
    EXPECT_TRUE(journalText().empty());
    value = 0;
    EXPECT_NE(number(a, 1, value, "Other"), nullptr) << "no such token";
    // "Other" is missing, so counting starts from the alternative "Next": 10 is handed out and 11
    // is stored as "Other".
    EXPECT_EQ(number(a, 1, value, "Other", "Next"), nullptr);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(stored("Other"), 11) << "written under the token name";
    EXPECT_NE(number(a, -2, value, "Other"), nullptr) << "a step that goes down";
    EXPECT_EQ(stored("Other"), 11);
    // The backup is deleted as well, so no older copy can supply a count. Unlike -1, a step of 1
    // does not create the counter.
    ASSERT_EQ(db_fcdelete(full("absno.dt").c_str(), CacheStagedBackup), nullptr);
    EXPECT_NE(number(a, 1, value), nullptr) << "no counter to step";
}

}  // namespace
