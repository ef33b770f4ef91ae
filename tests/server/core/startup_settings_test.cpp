// Start-up steps that decide on settings alone: the descriptor limit, the
// checks of the handshake keys and of the secure-mode settings, the per-run handshake
// strings and the connection-id counter.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include "database/protocol/handshake.h"
#include "general/runtime/child_run.h"
#include "general/runtime/exception.h"
#include "general/runtime/globals.h"
#include "general/tls/ssl_env_factory.h"
#include "server/core/router.h"
#include "server/core/startup.h"
#include "server/handlers/admin_packets.h"

using namespace OrvexdProtocol;

namespace {

// The settings are read without a program prefix here: plain variable names.
class EnvSetting {
public:
    // A null value removes the variable and an empty one sets it to nothing, so a case can test
    // unset and empty apart. The name pointer is kept for the destructor and has to outlive the
    // object; string literals do.
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Removes the variable whatever it held before, so the next case or test starts from unset.
    ~EnvSetting() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(StartupSettings, SoftDescriptorLimitIsRaisedToTheHardOne) {
    // The limits and the two globals belong to the whole process, so the change is made in a
    // child. The child answers through its exit code and its error text.
    ChildResult run = runInChild([] {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        // The target is the hard limit capped at 65536: a hard limit of 4096 gives 4096, one of
        // 1048576 gives 65536.
        const rlim_t expected = limit.rlim_max > 65536 ? 65536 : limit.rlim_max;
        // The soft limit starts low so that a raise can be seen.
        limit.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &limit);
        serv_setDescriptorLimits();
        getrlimit(RLIMIT_NOFILE, &limit);
        // The connection limit is half the descriptor limit, so 65536 descriptors give 32768
        // connections.
        if (limit.rlim_cur != expected || fileDescriptorsLimit != static_cast<int32_t>(expected) ||
            connectionLimit != static_cast<int32_t>(expected / 2))
            _exit(1);
    });
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("File descriptors limit set to"), std::string::npos);
}

TEST(StartupSettings, HandshakeKeysMustNameThirtyTwoNonZeroBytes) {
    // 64 hexadecimal digits make 32 bytes. Both letter cases occur, and no pair of digits is 00.
    const std::string good = "0123456789abcdef0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const std::string unset = "<unset>";
    // Each refused row breaks one rule: four digits in place of 64, a last byte of 00, a sixth
    // byte of 00, a final G that is no hexadecimal digit, and a 65th digit. Empty keys are
    // accepted just like unset ones.
    const struct {
        std::string key1;
        std::string key2;
        const char* refused;  // the key named in the refusal, null: accepted
    } cases[] = {
        {unset, unset, nullptr},
        {"", "", nullptr},
        {good, good, nullptr},
        {"ABCD", unset, "'handshakeKey1'"},
        {unset, good.substr(0, 62) + "00", "'handshakeKey2'"},
        {good.substr(0, 10) + "00" + good.substr(12), unset, "'handshakeKey1'"},
        {good.substr(0, 63) + "G", unset, "'handshakeKey1'"},
        {good + "0", unset, "'handshakeKey1'"},
    };
    for (const auto& c : cases) {
        EnvSetting one("handshakeKey1", c.key1 == unset ? nullptr : c.key1.c_str());
        EnvSetting two("handshakeKey2", c.key2 == unset ? nullptr : c.key2.c_str());
        const char* refusal = serv_checkSecrets();
        if (!c.refused) {
            EXPECT_EQ(refusal, nullptr) << c.key1 << " " << c.key2;
            continue;
        }
        // Has to stop the test here, because building a std::string from null is undefined.
        ASSERT_NE(refusal, nullptr) << c.key1 << " " << c.key2;
        EXPECT_NE(std::string(refusal).find(c.refused), std::string::npos) << refusal;
        EXPECT_EQ(std::string(refusal).find(c.key1), std::string::npos) << "the value is not repeated";
    }
}

TEST(StartupSettings, SecureModeSettingsAreCheckedBeforeAnythingStarts) {
    const std::string keyring = "/nonexistent-certdb/certdb/server_authentication.p12";
    const struct {
        const char* value;
        const char* failure;  // start of the raised text, null when it goes on
    } cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"off", nullptr},
        {"\"OFF\"", nullptr},
        {"yes", "QMXit SslValidateConfig failed: The secure connection attempt failed.\n\nThe command line option "
                "was incorrectly formed"},
        {"on", "QMXit SslValidateConfig:KDBexist failed: The secure connection attempt failed.\n\nThe keyring file "
               "could not be found.\n(QMXit key file=/nonexistent-certdb/certdb/server_authentication.p12)"},
        {"\"on\"", "QMXit SslValidateConfig:KDBexist failed"},
    };
    // The directory does not exist, so "on" gets as far as looking for the key file and fails
    // there. The path in the raised text is this setting followed by the fixed part below it.
    EnvSetting certdb("certdb", "/nonexistent-certdb");
    for (const auto& c : cases) {
        EnvSetting secure("secure", c.value);
        // Set again for each case, so that a true seen afterwards can only come from this call.
        checkHandshake = false;
        std::string raised;
        try {
            serv_startSecureMode();
        } catch (const SecureCommsException& e) {
            raised = e.what();
        }
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // raised text begins with the expected one.
        if (!c.failure)
            EXPECT_EQ("", raised) << (c.value ? c.value : "unset");
        else
            EXPECT_EQ(0u, raised.rfind(c.failure, 0)) << raised;
        EXPECT_FALSE(checkHandshake) << (c.value ? c.value : "unset");
        EXPECT_FALSE(SSL::SslEnvFactory::getInstance().isInitialised());
    }
}

TEST(StartupSettings, PerRunHandshakeStringsAreMadeOnce) {
    FixedChallengeResponse::init();
    // Copies are taken so that a second init that rewrote the strings would show as a difference.
    const std::string notify = FixedChallengeResponse::serverNotifyKey;
    const std::string response = FixedChallengeResponse::clientResponseKey;
    const std::string answer = FixedChallengeResponse::calculatedHandshake;
    EXPECT_EQ(notify.size(), 64u);
    EXPECT_EQ(response.size(), 64u);
    EXPECT_NE(notify, response);
    EXPECT_EQ(answer.size(), 40u) << "never cut short";
    // Ties the three strings together: the stored answer has to verify against this very pair.
    EXPECT_TRUE(checkChallengeAnswer(notify.c_str(), response.c_str(), false, answer.c_str()));
    FixedChallengeResponse::init();
    EXPECT_EQ(FixedChallengeResponse::serverNotifyKey, notify);
    EXPECT_EQ(FixedChallengeResponse::calculatedHandshake, answer);
}

TEST(StartupSettings, ConnectionIdsCountUpAndNeverBecomeNegative) {
    const int32_t start = initializeConnId();
    EXPECT_GT(start, 1600000000);
    // The counter moves before it is returned, so the start value itself is not handed out here.
    EXPECT_EQ(getNextId(), start + 1);
    EXPECT_EQ(getNextId(), start + 2);
    // From INT32_MAX - 1 the next id is INT32_MAX and the one after it is 1, which skips zero and
    // the negative range.
    lConnId.set(INT32_MAX - 1);
    EXPECT_EQ(getNextId(), INT32_MAX);
    EXPECT_EQ(getNextId(), 1);
    // The counter is shared by the process; this moves it away from the low ids the wrap left
    // behind.
    initializeConnId();
}

}  // namespace
