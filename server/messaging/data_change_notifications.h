// Data-change notifications, published on a broker topic through one message
// producer, and the flag of external-relationship notifications. All static,
// main thread only. A broker that is down costs nothing but the count of the
// notifications not sent: they are counted (not kept), the broker is retried
// before a send at most once a minute, and listeners learn the count once it
// is back. Sends are handed to the producer's thread; a send that fails
// there is counted when its outcome comes back, at the next call of any
// operation here. Error texts are interned (release with Str_Delete_Ex) or
// NULL; callers may ignore them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

class TokenReader;

namespace ORVEXMessaging {
class GenericMessageProducer;
}

class DataChangeNotifications {
public:
    enum DcnEnableState {
        DcnDisabled = 0,  // no producer
        DcnEnabled = 1,  // producer sending
        DcnEnabledNotSending = 2,  // producer failed
        DcnNotEnabled = 3  // producer present, neither enabled nor failed
    };
    using Clock = std::chrono::steady_clock;

    // Creates the producer notifications are published on; called at start-up
    // when "dcnEnabled" is "True" and both texts are non-empty. The same URI
    // and channel as the running producer keep it.
    static void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
    static void deleteDcnProducer();
    // At shutdown: the producer writes what was handed over (within one
    // broker wait) and ends; what the broker did not take is counted as
    // missed, and the count no listener was told of is logged.
    static void closeDcnProducer();
    // Only in states 2 and 3: enables the producer again and reports the
    // notifications missed meanwhile.
    static void initialiseDcnProducer();

    static DcnEnableState getDcnEnableState();
    // State != 0. When false, callers do not build a notification at all.
    static bool areDcnsEnabled();
    static DcnEnableState checkDcnProducerBeforeSend();
    static char* sendValidatedDCN(const std::string& text);
    static void storeDCN(const std::string& text);

    // Builds a notification from a "DcnMessages" token list and publishes it.
    static char* sendDcn(TokenReader& reader);
    // Publishes a ready-made text; a NULL, empty or blank text sends nothing.
    static char* sendDcn(const std::string& text);
    static char* sendDcn(const char* text);

    // Sets the process-wide flag; never cleared while the server runs.
    static void enableErns();
    static bool areErnsEnabled();

    // The ERN flag and the state; when the state is not 0, the producer's
    // broker URI and channel name, else both emptied.
    static void getNotificationSettings(bool& ernEnabled, DcnEnableState& state, std::string& brokerUri,
                                        std::string& channelName);

    // One-line summaries for the administration tool, each followed by a
    // line about a pending restart when the stored options differ from the
    // running state.
    static std::string getDcnSettingsSummary();
    static std::string getErnSettingsSummary();

    // After taking in the outcomes of the sends handed over.
    static int getNumberOfFailedDcns();
    // The retry spacing reads this; tests move it back.
    static Clock::time_point getTimeOfLastInitialisationAttempt() { return timeOfLastInitialisationAttempt; }
    static void setTimeOfLastInitialisationAttempt(Clock::time_point when) { timeOfLastInitialisationAttempt = when; }

private:
    static void onSendOutcome(uint64_t sendId, const char* error, const std::string& body);

    static ORVEXMessaging::GenericMessageProducer* dcnProducer;
    static int numberOfFailedDcns;
    static Clock::time_point timeOfLastInitialisationAttempt;
    static bool ernEnabled;
    // Missed-count messages on their way: send id to the count each carries.
    static std::map<uint64_t, int> missedReports;
};
