// The notification service over one producer (see the header), and the
// building of a notification from a client's "DcnMessages" list.
#include "server/messaging/data_change_notifications.h"

#include <algorithm>

#include "database/store/dbfile.h"
#include "database/store/item_version.h"
#include "database/store/token_reader.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"
#include "generic/message.h"
#include "server/core/persistent_options.h"
#include "server/messaging/dcn_message.h"
#include "server/messaging/generic_message_producer.h"

using ORVEXMessaging::GenericMessageProducer;

// A null producer is what makes the service count as disabled; the other states are read from the
// producer itself.
GenericMessageProducer* DataChangeNotifications::dcnProducer = nullptr;
int DataChangeNotifications::numberOfFailedDcns = 0;
DataChangeNotifications::Clock::time_point DataChangeNotifications::timeOfLastInitialisationAttempt;
bool DataChangeNotifications::ernEnabled = false;
// Maps the send id of a missed-count message to the count it announced, until the outcome of that
// send is known.
std::map<uint64_t, int> DataChangeNotifications::missedReports;

namespace {

const char RestartPending[] = "\nThere is a server restart pending.";
const char kProducerName[] = "Data Change Notifications";
constexpr unsigned kNotSentLevel = 10;
// The broker is retried before a send at most this often while notifications
// are being missed.
constexpr std::chrono::seconds kRetrySpacing(60);

std::string storedOption(const char* name) {
    std::string value;
    OrvexdProtocol::getOptionValue(name, value);
    return value;
}

// An optional string token of an item.
std::string optionalString(TokenReader& reader, const char* name) {
    // The token is taken only if the reader stands at it, so optional tokens are recognised only
    // in the order the caller asks for them.
    return reader.is(name) ? reader.expectString(name) : std::string();
}

// The item's directory must pass the client-path check, as a file request's
// path does, before its version file is read or written.
const char* checkedDirectory(const std::string& directory) {
    std::string full;
    return OrvexdProtocol::clientPath(directory.c_str(), full);
}

}  // namespace

// An unchanged URI and channel keep the running producer together with its missed count. Any
// difference ends it and starts from zero. The new producer is not enabled here; that is left to
// initialiseDcnProducer.
void DataChangeNotifications::createDcnProducer(const std::string& brokerUri, const std::string& channelName) {
    if (dcnProducer && dcnProducer->getBrokerUri() == brokerUri && dcnProducer->getChannelName() == channelName) return;
    deleteDcnProducer();
    dcnProducer = new GenericMessageProducer(brokerUri, channelName, true, kProducerName);
    dcnProducer->setOutcomeListener(onSendOutcome);
    timeOfLastInitialisationAttempt = Clock::now();
}

void DataChangeNotifications::deleteDcnProducer() {
    // Outcomes taken in while it ends no longer count.
    GenericMessageProducer* ending = dcnProducer;
    // The static pointer is cleared before the producer is deleted, so code that runs during the
    // deletion finds the service disabled and not a dying object.
    dcnProducer = nullptr;
    if (ending) ending->setOutcomeListener(nullptr);
    delete ending;
    // The count and the send ids belong to the producer that just ended and would be wrong for its
    // successor.
    numberOfFailedDcns = 0;
    missedReports.clear();
}

void DataChangeNotifications::closeDcnProducer() {
    // The producer is closed but not deleted, so its settings can still be read and the state does
    // not become DcnDisabled.
    if (!dcnProducer) return;
    dcnProducer->close();
    if (numberOfFailedDcns > 0)
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                           "Data Change Notifications missed and not reported to listeners: %d",
                                           numberOfFailedDcns);
}

// Receives the result of an earlier send, with a null error for success. Missed-count messages are
// recognised by their id and handled apart from ordinary notifications, which count as missed when
// they fail.
void DataChangeNotifications::onSendOutcome(uint64_t sendId, const char* error, const std::string& body) {
    auto report = missedReports.find(sendId);
    if (report != missedReports.end()) {
        // Best effort: a missed-count message that fails is not counted, and
        // the count goes down only by what reached the listeners.
        if (!error) numberOfFailedDcns = std::max(0, numberOfFailedDcns - report->second);
        missedReports.erase(report);
        return;
    }
    if (!error) return;
    ++numberOfFailedDcns;
    storeDCN(body);
    if (dcnProducer) dcnProducer->setDCNSentSuccess(false);
}

// Tries to bring the producer into service and, if that works, tells listeners how many
// notifications they missed. The early return also covers a null producer, whose state is
// DcnDisabled.
void DataChangeNotifications::initialiseDcnProducer() {
    const DcnEnableState state = getDcnEnableState();
    if (state != DcnEnabledNotSending && state != DcnNotEnabled) return;
    char* error = dcnProducer->setEnabled(true);
    if (!error && numberOfFailedDcns > 0) {
        const int count = numberOfFailedDcns;
        char* sendError = dcnProducer->sendTextMessage(DcnMessage::missedCountMessage(count));
        if (sendError)
            Str_Delete_Ex(nullptr, sendError);
        else
            missedReports[dcnProducer->getLastSendId()] = count;
    }
    if (error) Str_Delete_Ex(nullptr, error);
    // The time is noted after a failure too, which is what spaces out the retries.
    timeOfLastInitialisationAttempt = Clock::now();
}

DataChangeNotifications::DcnEnableState DataChangeNotifications::getDcnEnableState() {
    if (!dcnProducer) return DcnDisabled;
    if (dcnProducer->isEnabled()) return DcnEnabled;
    return dcnProducer->isFailed() ? DcnEnabledNotSending : DcnNotEnabled;
}

int DataChangeNotifications::getNumberOfFailedDcns() {
    // Outcomes still waiting are taken in first, because they can change the count.
    if (dcnProducer) dcnProducer->processOutcomes();
    return numberOfFailedDcns;
}

// True as well for a producer that is failing or not yet enabled; it says that a producer exists,
// not that messages get through.
bool DataChangeNotifications::areDcnsEnabled() { return getDcnEnableState() != DcnDisabled; }

DataChangeNotifications::DcnEnableState DataChangeNotifications::checkDcnProducerBeforeSend() {
    const DcnEnableState state = getDcnEnableState();
    if (state == DcnDisabled || state == DcnEnabled) return state;
    // With nothing missed so far the attempt is made at once. With 4 missed and the last attempt
    // 20 seconds ago the state is returned unchanged, and the caller counts a fifth miss without
    // contacting the broker.
    if (Clock::now() - timeOfLastInitialisationAttempt > kRetrySpacing || numberOfFailedDcns == 0) {
        initialiseDcnProducer();
        return getDcnEnableState();
    }
    return state;
}

// Null does not prove that the text was sent: it is also returned when the service is disabled,
// and when the producer is not sending, in which case the text is counted as missed and logged. A
// send error goes to the caller, who has to release it.
char* DataChangeNotifications::sendValidatedDCN(const std::string& text) {
    const DcnEnableState state = checkDcnProducerBeforeSend();
    if (state == DcnDisabled) return nullptr;
    char* error = nullptr;
    if (state == DcnEnabled) {
        error = dcnProducer->sendTextMessage(text);
        if (!error) {
            dcnProducer->setDCNSentSuccess(true);
            return nullptr;
        }
    }
    ++numberOfFailedDcns;
    storeDCN(text);
    dcnProducer->setDCNSentSuccess(false);
    return error;
}

// The text goes to the debug log and is not queued for another try; listeners later learn only the
// number missed.
void DataChangeNotifications::storeDCN(const std::string& text) {
    Debug::Logger::getLogger().writeLn(kNotSentLevel, "DCN not sent:%s", text.c_str());
}

char* DataChangeNotifications::sendDcn(TokenReader& reader) {
    // Tested before any token is read, so while the service is disabled the list stays unread and
    // no item version is raised. A producer that is merely not sending does not stop the work
    // below.
    if (checkDcnProducerBeforeSend() == DcnDisabled) return nullptr;
    if (!reader.is("DcnMessages")) return nullptr;
    std::string text = String_DCN_Message_Open;
    bool any = false;
    try {
        reader.expect("DcnMessages");
        for (;;) {
            // The list ends at the first token that is neither kind of item.
            const bool container = reader.is("DcnContainer");
            if (!container && !reader.is("DcnModuleSave")) break;
            reader.expect(container ? "DcnContainer" : "DcnModuleSave");
            const std::string directory = reader.expectString("Directory");
            const std::string uri = reader.expectString("Uri");
            if (container) {
                DcnMessage::Container c;
                c.uri = uri;
                c.name = optionalString(reader, "Name");
                c.workingSet = optionalString(reader, "WorkingSet");
                c.linkChanges = optionalString(reader, "LinkChanges");
                c.viewChanges = optionalString(reader, "ViewChanges");
                // Thrown as a Message so that a refused path takes the same way out as a malformed
                // token.
                if (const char* e = checkedDirectory(directory)) throw Message(e, 0, 0);
                ItemVersion version(directory.c_str());
                // A container change raises the stored version and announces the new number,
                // whereas a module save below reports the version as it finds it. A failed save
                // does not hold back the notification.
                version++;
                if (const char* e = version.save()) Str_Delete_Ex(nullptr, e);
                text += DcnMessage::containerElement(c, version.getBase16(), version.getTimestamp());
            } else {
                const std::string workingSet = optionalString(reader, "WorkingSet");
                const std::string absnos = reader.expectString("DcnAbsnos");
                if (const char* e = checkedDirectory(directory)) throw Message(e, 0, 0);
                ItemVersion version(directory.c_str());
                text +=
                    DcnMessage::moduleSaveElement(uri, workingSet, absnos, version.getBase16(), version.getTimestamp());
            }
            reader.expectEndToken();
            any = true;
        }
    } catch (const Message& m) {
        // One bad item gives up the whole notification, which counts as a single miss however many
        // items it had. Versions saved for earlier items stay raised. The caller receives its own
        // copy of the error text.
        ++numberOfFailedDcns;
        return Str_Save_Ex(nullptr, m.getEntryText(-1).c_str());
    }
    text += String_DCN_Message_Close;
    // A list without items sends nothing and is no error.
    return any ? sendValidatedDCN(text) : nullptr;
}

char* DataChangeNotifications::sendDcn(const std::string& text) {
    if (isvoid(text)) return nullptr;
    return sendValidatedDCN(text);
}

char* DataChangeNotifications::sendDcn(const char* text) {
    if (isvoid(text)) return nullptr;
    return sendValidatedDCN(text);
}

void DataChangeNotifications::enableErns() { ernEnabled = true; }

bool DataChangeNotifications::areErnsEnabled() { return ernEnabled; }

// Both texts are cleared when the service is disabled, so values the caller passed in do not
// survive as if they were current.
void DataChangeNotifications::getNotificationSettings(bool& ern, DcnEnableState& state, std::string& brokerUri,
                                                      std::string& channelName) {
    ern = areErnsEnabled();
    state = getDcnEnableState();
    if (state != DcnDisabled) {
        brokerUri = dcnProducer->getBrokerUri();
        channelName = dcnProducer->getChannelName();
    } else {
        brokerUri.clear();
        channelName.clear();
    }
}

// Describes the running settings and compares them with the stored ones, which may have been
// changed since. A difference adds the restart notice: running with channel "a" while "b" is
// stored is pending.
std::string DataChangeNotifications::getDcnSettingsSummary() {
    const std::string enabled = storedOption("dcnEnabled");
    const std::string uri = storedOption("dcnBrokerUri");
    const std::string channel = storedOption("dcnChannelName");
    const DcnEnableState state = getDcnEnableState();
    std::string summary;
    bool pending;
    if (state == DcnEnabled || state == DcnEnabledNotSending) {
        summary = state == DcnEnabled
                      ? "Data Change Notifications are currently enabled (Broker URI = '"
                      : "Data Change Notifications are currently enabled but not sending (Broker URI = '";
        summary += dcnProducer->getBrokerUri() + "', Channel Name = '" + dcnProducer->getChannelName() + "').";
        pending =
            !(enabled == String_True && uri == dcnProducer->getBrokerUri() && channel == dcnProducer->getChannelName());
    } else {
        summary = "Data Change Notifications are currently disabled.";
        // With no active producer, an empty or false stored flag agrees with the running state,
        // but a stored URI or channel alone already counts as a pending change. DcnNotEnabled is
        // described here as disabled too.
        pending = (!enabled.empty() && enabled != String_False) || !uri.empty() || !channel.empty();
    }
    if (pending) summary += RestartPending;
    return summary;
}

std::string DataChangeNotifications::getErnSettingsSummary() {
    std::string stored = storedOption("ernEnabled");
    std::string summary;
    bool pending;
    if (areErnsEnabled()) {
        summary = "External Relationship Notifications are currently enabled.";
        pending = stored != String_True;
    } else {
        summary = "External Relationship Notifications are currently disabled.";
        // An option that was never stored counts as off, so it is pending only in the branch
        // above, where notifications are running.
        pending = !stored.empty() && stored != String_False;
    }
    if (pending) summary += RestartPending;
    return summary;
}
