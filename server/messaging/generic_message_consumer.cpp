/*
 * Receives messages from a STOMP broker and passes them to the virtual callbacks of
 * GenericMessageConsumer. run() connects and subscribes through start(), then hands the connection
 * to a reader thread running readLoop(), which delivers frames, watches for silence and sends
 * heart-beats. The two threads meet in two places: callbackMutex with the closing flag decides
 * whether a callback may still start, and a pipe wakes the reader out of its wait. stop() uses
 * both and then joins the thread.
 */
#include "server/messaging/generic_message_consumer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "general/runtime/debug_log.h"
#include "general/runtime/options.h"
#include "general/runtime/str.h"
#include "server/messaging/broker_log.h"
#include "server/messaging/broker_uri.h"
#include "server/messaging/stomp_connection.h"

namespace ORVEXMessaging {

namespace {

// Without wireFormat.maxInactivityDuration in the URI.
constexpr long kDefaultHeartBeatMs = 30000;

// Copies the option text and releases the interned original; an option that is not there reads as
// an empty string.
std::string setting(const char* name) {
    char* value = getEnvLiteral(name, 0);
    std::string text = value ? value : "";
    if (value) Str_Delete_Ex(nullptr, value);
    return text;
}

// "heart-beat:sx,sy" of the CONNECTED frame; 0,0 when absent.
void brokerHeartBeat(const stomp::Frame& connected, long& sends, long& wants) {
    // Zeroed first so that a missing header or one without a comma means no heart-beats either
    // way. "10000,60000" gives sends 10000 and wants 60000.
    sends = wants = 0;
    const std::string* hb = connected.header("heart-beat");
    if (!hb) return;
    size_t comma = hb->find(',');
    if (comma == std::string::npos) return;
    sends = std::strtol(hb->substr(0, comma).c_str(), nullptr, 10);
    wants = std::strtol(hb->substr(comma + 1).c_str(), nullptr, 10);
}

}  // namespace

class GenericMessageConsumerImpl {
public:
    GenericMessageConsumerImpl(GenericMessageConsumer* o, const std::string& uri, const std::string& sel)
        : owner(o), brokerUri(uri.empty() ? std::string(kDefaultBrokerUri) : uri), selector(sel) {
        zyl_assert(!brokerUri.empty());
    }
    ~GenericMessageConsumerImpl() {
        for (int fd : wakePipe)
            if (fd >= 0) close(fd);
    }

    // Connects and subscribes; an empty answer when listening.
    std::string start();
    void readLoop();
    void deliver(const stomp::Frame& frame);
    void broken(const std::string& reason);

    GenericMessageConsumer* owner;
    std::string brokerUri;
    std::string selector;
    std::string channelName;
    bool useTopic = false;
    std::unique_ptr<Destination> destination;
    bool enabled = false;
    // Set by the first run() whether or not it succeeds, so a consumer is started at most once.
    bool ran = false;

    // Handed to the reader thread by start(); the main thread no longer
    // touches them then.
    stomp::Connection connection;
    std::vector<stomp::Frame> early;  // messages that came before the receipt
    long sendEveryMs = 0;
    long expectEveryMs = 0;

    // stop() writes to [1] and the reader waits on [0]. The -1 values let the destructor close
    // only what was opened.
    int wakePipe[2] = {-1, -1};
    std::mutex callbackMutex;  // held while a callback runs
    // Read and written only under callbackMutex.
    bool closing = false;
    std::thread reader;
};

std::string GenericMessageConsumerImpl::start() {
    BrokerUri uri;
    std::string error = parseBrokerUri(brokerUri, uri);
    if (!error.empty()) return error;
    // A destination given to the constructor wins; otherwise one is made from the channel name.
    if (!destination) destination.reset(Destination::named(channelName, useTopic).clone());
    if (destination->isTemporary()) return "a temporary destination belongs to the connection that made it";
    const long hb = uri.endpoints[0].maxInactivityMs < 0 ? kDefaultHeartBeatMs : uri.endpoints[0].maxInactivityMs;
    stomp::Frame connected;
    error = connection.open(uri, std::to_string(hb) + "," + std::to_string(hb), setting("brokerUser"),
                            setting("brokerPassword"), connected);
    if (!error.empty()) return error;
    long brokerSends = 0, brokerWants = 0;
    brokerHeartBeat(connected, brokerSends, brokerWants);
    // Each direction uses the slower of the two sides' intervals, and a zero on either side
    // switches it off. With hb 30000 and a broker header of "10000,60000", this side sends every
    // 60000 ms and expects something every 30000 ms.
    sendEveryMs = hb && brokerWants ? std::max(hb, brokerWants) : 0;
    expectEveryMs = hb && brokerSends ? std::max(hb, brokerSends) : 0;

    stomp::Frame subscribe("SUBSCRIBE");
    subscribe.add("id", "0");
    subscribe.add("destination", destination->getAddress());
    subscribe.add("ack", "auto");
    if (!selector.empty()) subscribe.add("selector", selector);
    subscribe.add("receipt", "subscribed");
    // One deadline covers both the write and the wait for the receipt, so messages arriving in
    // between do not extend it.
    const stomp::Clock::time_point deadline = stomp::Clock::now() + stomp::kBrokerWait;
    error = connection.write(stomp::encode(subscribe, false), deadline);
    while (error.empty()) {
        stomp::Frame answer;
        stomp::Connection::Wait w = connection.receive(answer, deadline, -1, error);
        if (w != stomp::Connection::GotFrame) break;
        if (answer.command == "RECEIPT") break;
        if (answer.command == "ERROR") error = stomp::errorFrameText(answer);
        // The broker may deliver as soon as it has the subscription, ahead of the receipt; these
        // messages are kept for readLoop() to pass on.
        if (answer.command == "MESSAGE") early.push_back(std::move(answer));
    }
    // Opened last, so a failed subscription leaves no descriptors behind. Non-blocking keeps
    // stop() from hanging on its write.
    if (error.empty() && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) error = stomp::systemText(errno);
    return error;
}

void GenericMessageConsumerImpl::deliver(const stomp::Frame& frame) {
    std::unique_ptr<Message> m;
    // The content-length header is what tells a byte message from a text message.
    if (frame.hasContentLength)
        m.reset(new BytesMessage(frame.body));
    else
        m.reset(new TextMessage(frame.body));
    for (auto h = frame.headers.rbegin(); h != frame.headers.rend(); ++h)
        m->setStringProperty(h->first, h->second);  // the first of a repeated header wins
    if (const std::string* to = frame.header("reply-to")) {
        Destination replyTo = Destination::fromAddress(*to);
        m->setCMSReplyTo(&replyTo);
    }
    if (const std::string* from = frame.header("destination")) {
        Destination d = Destination::fromAddress(*from);
        m->setCMSDestination(&d);
    }
    // The lock is held through the callback, so stop() waits for a running one and none starts
    // afterwards. A callback must not call stop() itself, since it would wait for a mutex its own
    // thread holds.
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (closing) return;
    try {
        // Ownership passes to the subclass with release(). Exceptions are caught here because one
        // leaving the thread function would end the process.
        owner->onMessage(m.release());
    } catch (const CMSException& e) {
        logBrokerError("A CMS exception occurred consuming a message: '" + e.getMessage() + "'");
    } catch (...) {
        logBrokerError("A CMS exception occurred consuming a message");
    }
}

void GenericMessageConsumerImpl::broken(const std::string& reason) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (closing) return;
    try {
        owner->onException(CMSException(reason));
    } catch (...) {
        logBrokerError("A CMS exception occurred consuming a message");
    }
}

void GenericMessageConsumerImpl::readLoop() {
    Debug::markBrokerThread();
    // Messages kept by start() go first, which preserves arrival order and keeps the callbacks on
    // this one thread.
    for (const stomp::Frame& f : early) deliver(f);
    early.clear();
    using std::chrono::milliseconds;
    stomp::Clock::time_point lastSent = stomp::Clock::now();
    // Beats go out at twice the rate promised, so that a late one still
    // arrives in time. The broker sends its first beat only after twice its
    // interval, so it is given three.
    const milliseconds sendGap(sendEveryMs / 2), quietLimit(3 * expectEveryMs);
    bool woken = false;
    for (;;) {
        // The hour is just an upper bound: without heart-beats the loop wakes, finds nothing due
        // and waits again. Otherwise the earlier of the next beat and the silence limit applies.
        stomp::Clock::time_point deadline = stomp::Clock::now() + std::chrono::hours(1);
        if (sendEveryMs) deadline = std::min(deadline, lastSent + sendGap);
        if (expectEveryMs) deadline = std::min(deadline, connection.lastReceived() + quietLimit);
        stomp::Frame frame;
        std::string error;
        stomp::Connection::Wait w = connection.receive(frame, deadline, wakePipe[0], error);
        if (w == stomp::Connection::Woken) {
            woken = true;
            break;
        }
        if (w == stomp::Connection::Failed) {
            broken(error);
            break;
        }
        if (w == stomp::Connection::GotFrame) {
            if (frame.command == "MESSAGE") deliver(frame);
            if (frame.command == "ERROR") {
                broken(stomp::errorFrameText(frame));
                break;
            }
        }
        // Reached after a timeout as well as after a frame, so a steady stream of messages cannot
        // hold back the outgoing beats.
        const stomp::Clock::time_point now = stomp::Clock::now();
        if (expectEveryMs && now - connection.lastReceived() >= quietLimit) {
            broken("the broker missed its heart-beat");
            break;
        }
        if (sendEveryMs && now - lastSent >= sendGap) {
            // A single newline is the STOMP heart-beat.
            error = connection.write("\n", now + stomp::kBrokerWait);
            if (!error.empty()) {
                broken(error);
                break;
            }
            lastSent = now;
        }
    }
    // A polite goodbye is sent only when stop() asked for the end; after a failure the connection
    // is simply closed.
    if (woken)
        connection.write(stomp::encode(stomp::Frame("DISCONNECT"), false), stomp::Clock::now() + stomp::kBrokerWait);
    connection.shutdown();
    connection.close();
}

GenericMessageConsumer::GenericMessageConsumer(const std::string& brokerURI, Destination*& destination,
                                               const std::string& selector)
    : impl_(new GenericMessageConsumerImpl(this, brokerURI, selector)) {
    // Ownership is taken before the caller's pointer is cleared, so the destination is deleted
    // exactly once.
    impl_->destination.reset(destination);
    destination = nullptr;
    impl_->useTopic = impl_->destination && impl_->destination->isTopic();
}

GenericMessageConsumer::GenericMessageConsumer(const std::string& brokerURI, const std::string& channelName,
                                               const std::string& selector, bool useTopic)
    : impl_(new GenericMessageConsumerImpl(this, brokerURI, selector)) {
    impl_->channelName = channelName;
    impl_->useTopic = useTopic;
}

GenericMessageConsumer::~GenericMessageConsumer() {
    // The reader thread works on impl_, so it has to be joined before the delete.
    stop();
    delete impl_;
}

void GenericMessageConsumer::run() {
    GenericMessageConsumerImpl& c = *impl_;
    if (c.ran) return;
    c.ran = true;
    std::string error = c.start();
    if (!error.empty()) {
        // A half-open connection reports nothing more.
        c.connection.close();
        logBrokerError("A CMS exception occurred initialising a message consumer: '" + error + "'");
        return;
    }
    // Set before the thread starts, so a first callback already finds the consumer enabled.
    c.enabled = true;
    c.reader = std::thread([&c] { c.readLoop(); });
}

bool GenericMessageConsumer::isEnabled() { return impl_->enabled; }

void GenericMessageConsumer::stop() {
    GenericMessageConsumerImpl& c = *impl_;
    {
        std::lock_guard<std::mutex> lock(c.callbackMutex);
        c.closing = true;
    }
    // Nothing to join if run() was not called, failed or was already stopped. The pipe may not
    // exist then, so this test precedes the write.
    if (!c.reader.joinable()) return;
    const char wake = 1;
    if (write(c.wakePipe[1], &wake, 1) < 0) {
        // The pipe is empty and non-blocking: a failure leaves only the
        // shutdown to end the read.
        c.connection.shutdown();
    }
    c.reader.join();
}

const std::string& GenericMessageConsumer::getBrokerUri() const { return impl_->brokerUri; }

bool GenericMessageConsumer::getUsingTopic() const { return impl_->useTopic; }

}  // namespace ORVEXMessaging
