// Data-change notifications (published on a broker topic) and the flag of
// external-relationship notifications. All static, main thread only. Error
// texts are interned (release with Str_Delete_Ex) or NULL; callers may ignore
// them. Until the broker client exists there is never a producer: the state is
// disabled and nothing is sent.
#pragma once

#include <string>

class TokenReader;

class DataChangeNotifications {
public:
    enum DcnEnableState {
        DcnDisabled = 0,  // no producer
        DcnEnabled = 1,  // producer sending
        DcnEnabledNotSending = 2,  // producer failed
        DcnNotEnabled = 3  // producer present, neither enabled nor failed
    };

    // Creates the producer notifications are published on; called at start-up
    // when "dcnEnabled" is "True" and both texts are non-empty.
    static void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
    // Only in states 2 and 3: enables the producer again and reports the
    // notifications missed meanwhile.
    static void initialiseDcnProducer();

    static DcnEnableState getDcnEnableState();
    // State != 0. When false, callers do not build a notification at all.
    static bool areDcnsEnabled();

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

private:
    static bool ernEnabled;
};
