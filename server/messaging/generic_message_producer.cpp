/*
 * Publishes text and byte messages on one topic or queue without making the caller wait for the
 * broker. Calls queue connect, send and disconnect commands for a ProducerWriter;
 * processOutcomes() later collects the results, updates the state and tells the listener. Sends
 * and state queries take in outcomes first, so they act on the latest known state. Being enabled
 * means that a connection was requested and no failure has been seen since, not that the broker
 * has answered. Generation numbers tell results of an earlier connection from those of the current
 * one.
 */
#include "server/messaging/generic_message_producer.h"

#include <memory>
#include <utility>

#include "general/runtime/debug_log.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "server/messaging/broker_log.h"
#include "server/messaging/broker_uri.h"
#include "server/messaging/producer_writer.h"

namespace ORVEXMessaging {

namespace {

using Debug::Logger;

constexpr unsigned kSetUpLevel = 6;
constexpr unsigned kMessageLevel = 10;

const char kNotEnabled[] = "Message producer is not enabled";

Logger& log() { return Logger::getLogger(); }

// The interned option text is copied and released at once, so callers have nothing to free.
std::string setting(const char* name) {
    char* value = getEnvLiteral(name, 0);
    std::string text = value ? value : "";
    if (value) Str_Delete_Ex(nullptr, value);
    return text;
}

// Interns, logs and answers an error text.
zyl_byte* reported(const std::string& text) {
    logBrokerError(text);
    return Str_Save_Ex(nullptr, text.c_str());
}

std::string quoted(const char* format, const std::string& reason) {
    std::string text = format;
    text += " '";
    text += reason;
    text += "'";
    return text;
}

}  // namespace

// Work reaches the writer only as commands moved into it and comes back as outcomes. The other
// fields therefore need no lock as long as one thread makes the calls.
class GenericMessageProducerImpl {
public:
    GenericMessageProducerImpl(const std::string& uri, const std::string& channel, bool topic, const char* name)
        : destination(Destination::named(channel, topic)), brokerUri(uri), channelName(channel),
          producerName(name ? name : ""), useTopic(topic) {}

    void cleanUp();
    // Hands one send to the writer; the error text when its queue is full.
    zyl_byte* handOver(WriterCommand&& send, const char* failure);

    Destination destination;
    std::unique_ptr<Destination> replyDestination;
    bool enabled = false;
    uint64_t generation = 0;  // of the current enabling
    uint64_t lastSendId = 0;
    std::string brokerUri;
    std::string channelName;
    std::string producerName;
    bool useTopic;
    int textCount = 0;
    // Final: once set, enable() refuses and a second close() does nothing.
    bool closed = false;
    GenericMessageProducer::OutcomeListener listener;
    ProducerWriter writer;
};

void GenericMessageProducerImpl::cleanUp() {
    if (isvoid(producerName))
        log().writeLn(kSetUpLevel, "Cleaning up message producer");
    else
        log().writeLn(kSetUpLevel, "Cleaning up message producer '%s'", producerName.c_str());
    // The disconnect is queued behind the sends already handed over, so those go first. A producer
    // that never got enabled has no connection to end.
    if (enabled) {
        WriterCommand bye;
        bye.kind = WriterCommand::Disconnect;
        bye.generation = generation;
        writer.handOver(std::move(bye));
    }
    enabled = false;
    // The reply destination does not survive a clean-up and must be set again after the producer
    // is re-enabled.
    replyDestination.reset();
    log().writeLn(kSetUpLevel, "Message producer was cleaned up after sending %d text messages", textCount);
}

zyl_byte* GenericMessageProducerImpl::handOver(WriterCommand&& send, const char* failure) {
    // The id is used up only once the writer accepts the send. With lastSendId at 7 a send is
    // tried as 8; if refused, 7 stays and the next attempt is 8 again.
    send.id = lastSendId + 1;
    send.generation = generation;
    send.destination = destination.getAddress();
    if (replyDestination) send.replyTo = replyDestination->getAddress();
    if (!writer.handOver(std::move(send))) {
        zyl_byte* error = reported(quoted(failure, "the broker is not keeping up: 10000 sends are waiting"));
        // A full queue disables the producer, so later sends are refused at once until
        // setEnabled(true).
        cleanUp();
        return error;
    }
    ++lastSendId;
    log().writeLn(kMessageLevel, "Message sent");
    return nullptr;
}

GenericMessageProducer::GenericMessageProducer(const std::string& brokerUri, const std::string& channelName,
                                               bool useTopic, const char* producerName)
    : impl_(new GenericMessageProducerImpl(brokerUri, channelName, useTopic, producerName)) {
    // A constructor has no way to return the text, so the failure is kept in failed_; enable() has
    // already logged it. Only a bad URI shows here, since a broker that cannot be reached is
    // reported later as an outcome.
    if (zyl_byte* error = enable()) {
        failed_ = true;
        Str_Delete_Ex(nullptr, error);
    }
}

GenericMessageProducer::~GenericMessageProducer() {
    processOutcomes();
    // Cleared before close(), so outcomes of the final sends do not call into an owner that may be
    // going away. An owner that wants them calls close() itself beforehand.
    impl_->listener = nullptr;
    close();
    delete impl_;
}

void GenericMessageProducer::close() {
    GenericMessageProducerImpl& p = *impl_;
    if (p.closed) return;
    // The order matters: known results are taken in while the producer still counts as enabled,
    // cleanUp() queues the disconnect, finish() ends the writer, and the last call collects what
    // was left. By then enabled is false, so leftover failures reach the listener without another
    // log line.
    processOutcomes();
    p.cleanUp();
    p.writer.finish();
    p.closed = true;
    processOutcomes();
}

zyl_byte* GenericMessageProducer::enable() {
    GenericMessageProducerImpl& p = *impl_;
    if (p.closed) return Str_Save_Ex(nullptr, kNotEnabled);
    if (isvoid(p.producerName))
        log().writeLn(Logger::LogMinimal, "Initialising message producer (broker='%s', channel='%s')",
                      p.brokerUri.c_str(), p.channelName.c_str());
    else
        log().writeLn(Logger::LogMinimal, "Initialising message producer '%s' (broker='%s', channel='%s')",
                      p.producerName.c_str(), p.brokerUri.c_str(), p.channelName.c_str());
    WriterCommand connect;
    connect.kind = WriterCommand::Connect;
    std::string error = parseBrokerUri(p.brokerUri, connect.uri);
    if (!error.empty()) {
        zyl_byte* text = reported(quoted("A CMS exception occurred initialising a message producer:", error));
        p.cleanUp();
        return text;
    }
    // Read at each enabling, so changed credentials apply from the next connection on.
    connect.login = setting("brokerUser");
    connect.passcode = setting("brokerPassword");
    // Raised before the command goes out, so that results still under way from the previous
    // connection no longer count as current.
    connect.generation = ++p.generation;
    p.writer.handOver(std::move(connect));
    log().writeLn(kSetUpLevel, p.useTopic ? "Creating topic" : "Creating queue");
    p.enabled = true;
    log().writeLn(kSetUpLevel, "Producer initialised");
    return nullptr;
}

zyl_byte* GenericMessageProducer::setEnabled(bool enabled) {
    // Taking in outcomes first matters: a connection that has failed meanwhile turns enabled off,
    // and setEnabled(true) then really reconnects instead of returning as already enabled.
    processOutcomes();
    if (enabled == impl_->enabled) return nullptr;
    if (!enabled) {
        impl_->cleanUp();
        return nullptr;
    }
    zyl_byte* error = enable();
    if (error) failed_ = true;
    return error;
}

zyl_byte* GenericMessageProducer::sendTextMessage(const std::string& text) {
    processOutcomes();
    GenericMessageProducerImpl& p = *impl_;
    // A blank text counts as success even on a disabled producer and gets no send id.
    if (isvoid(text)) return nullptr;
    if (!p.enabled) return Str_Save_Ex(nullptr, kNotEnabled);
    if (isvoid(p.producerName))
        log().writeLn(kMessageLevel, "Sending a text message");
    else
        log().writeLn(kMessageLevel, "Sending a text message on producer '%s'", p.producerName.c_str());
    log().writeLn(kMessageLevel, "%s", text.c_str());
    // A text frame ends at its first NUL: refused before the broker sees it.
    if (text.find('\0') != std::string::npos)
        return reported(quoted("A CMS exception occurred sending a text message:", "a text message cannot hold NUL"));
    WriterCommand send;
    send.body = text;
    return p.handOver(std::move(send), "A CMS exception occurred sending a text message:");
}

zyl_byte* GenericMessageProducer::sendByteMessage(const unsigned char* bytes, unsigned int length) {
    processOutcomes();
    GenericMessageProducerImpl& p = *impl_;
    if (!p.enabled) return Str_Save_Ex(nullptr, kNotEnabled);
    if (isvoid(p.producerName))
        log().writeLn(kMessageLevel, "Sending a byte message");
    else
        log().writeLn(kMessageLevel, "Sending a byte message on producer '%s'", p.producerName.c_str());
    log().writeLn(kMessageLevel, "Message size: %d", static_cast<int>(length));
    WriterCommand send;
    // Carried through to the outcome, where it selects the error wording and keeps byte messages
    // out of textCount.
    send.bytes = true;
    // With length 0 the pointer is not touched and may be null; unlike a blank text, an empty byte
    // message is still sent.
    if (length) send.body.assign(reinterpret_cast<const char*>(bytes), length);
    return p.handOver(std::move(send), "A CMS exception occurred sending a byte message:");
}

void GenericMessageProducer::processOutcomes() {
    GenericMessageProducerImpl& p = *impl_;
    for (WriterOutcome& o : p.writer.takeOutcomes()) {
        // Example: connection 1 fails and the producer is enabled again as 2. A late failure from
        // 1 still reaches the listener but does not tear down 2.
        const bool current = o.generation == p.generation && p.enabled;
        switch (o.kind) {
        case WriterOutcome::Connected: break;
        case WriterOutcome::ConnectFailed:
            if (current) {
                logBrokerError(quoted("A CMS exception occurred initialising a message producer:", o.error));
                p.cleanUp();
                failed_ = true;
            }
            break;
        case WriterOutcome::Sent:
            // Counted when the writer reports the send, not when it was queued, so the number can
            // lag behind the calls made.
            if (!o.bytes) ++p.textCount;
            if (p.listener) p.listener(o.id, nullptr, std::string());
            break;
        case WriterOutcome::SendFailed: {
            std::string text = quoted(o.bytes ? "A CMS exception occurred sending a byte message:"
                                              : "A CMS exception occurred sending a text message:",
                                      o.error);
            // The first failure of a connection reports and tears down;
            // the sends queued behind it only tell their listener.
            if (current) {
                logBrokerError(text);
                p.cleanUp();
            }
            if (p.listener) {
                // The listener may use the error text only during the call, as it is released
                // right after. The body is handed back with a failure, while a success comes with
                // a null error and an empty body.
                zyl_byte* interned = Str_Save_Ex(nullptr, text.c_str());
                p.listener(o.id, interned, o.body);
                Str_Delete_Ex(nullptr, interned);
            }
            break;
        }
        }
    }
}

bool GenericMessageProducer::isEnabled() {
    // Even this query may run the listener and disable the producer.
    processOutcomes();
    return impl_->enabled;
}

bool GenericMessageProducer::isFailed() {
    processOutcomes();
    return failed_;
}

const std::string& GenericMessageProducer::getBrokerUri() const { return impl_->brokerUri; }
const std::string& GenericMessageProducer::getChannelName() const { return impl_->channelName; }
bool GenericMessageProducer::getUsingTopic() const { return impl_->useTopic; }
int GenericMessageProducer::getNumberOfTextMessages() {
    processOutcomes();
    return impl_->textCount;
}

void GenericMessageProducer::setReplyDestination(const std::string& name, bool useTopic) {
    // Applies to sends made from now on; those already queued carry their own copy of the earlier
    // reply address.
    impl_->replyDestination.reset(Destination::named(name, useTopic).clone());
}

void GenericMessageProducer::setTemporaryReplyDestination(bool useTopic) {
    impl_->replyDestination.reset(Destination::temporary(useTopic).clone());
}

Destination* GenericMessageProducer::getReplyDestination() const {
    // The caller owns the copy and must delete it; null means no reply destination is set.
    return impl_->replyDestination ? impl_->replyDestination->clone() : nullptr;
}

void GenericMessageProducer::setOutcomeListener(OutcomeListener listener) { impl_->listener = std::move(listener); }

uint64_t GenericMessageProducer::getLastSendId() const { return impl_->lastSendId; }

}  // namespace ORVEXMessaging
