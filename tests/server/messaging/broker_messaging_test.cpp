// The message producer and consumer against a real broker: topics and
// queues, text and bytes bodies, properties, reply destinations, selectors,
// temporary destinations, failures of the broker, heart-beats, TLS, and a
// stop that ends delivery without a callback after it has begun.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "general/runtime/str.h"
#include "server/messaging/generic_message_consumer.h"
#include "server/messaging/generic_message_producer.h"
#include "support/broker_fixture.h"
#include "support/server_fixture.h"
#include "support/stomp_peer.h"

namespace {

using namespace ORVEXMessaging;
using orvextest::Broker;
using orvextest::eventually;
using orvextest::StompMessage;
using orvextest::StompPeer;

// Copies the text before Str_Delete_Ex frees it, since the caller owns the error a send or
// setEnabled returns. A null error comes back as "", so comparing the result with "" is how the
// tests say that a call succeeded.
std::string taken(zyl_byte* error) {
    std::string text = error ? error : "";
    if (error) Str_Delete_Ex(nullptr, error);
    return text;
}

// A consumer that keeps what it gets, as the security consumer does: the
// callbacks only copy and push under a lock.
class Inbox : public GenericMessageConsumer {
public:
    using GenericMessageConsumer::GenericMessageConsumer;
    // Delivery has to end here and not in the base destructor. By then the mutex, the condition
    // and the vectors below would already be destroyed, and a late callback would no longer reach
    // these overrides.
    ~Inbox() override { stop(); }

    // The callback owns the message it is given. The unique_ptr frees it on both ways out, the
    // throw included, and the inbox keeps a clone of its own.
    void onMessage(const Message* message) override {
        std::unique_ptr<const Message> owned(message);
        // exchange reads and clears the flag in one step, so setting it makes a single message
        // fail. The throw comes before the push, so that message is not counted by waitFor.
        if (throwOnNext.exchange(false)) throw CMSException("listener failed");
        std::lock_guard<std::mutex> lock(mutex);
        messages.emplace_back(message->clone());
        changed.notify_all();
    }
    void onException(const CMSException& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        exceptions.push_back(e.getMessage());
        changed.notify_all();
    }
    // Returns the number of messages held, not whether n was reached. On a timeout that number is
    // below n, which lets a test ask for one message too many with a short wait to show that no
    // more arrive: waitFor(2, 500) giving 1.
    size_t waitFor(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages.size() >= n; });
        return messages.size();
    }
    // The exceptions are kept, so once one has arrived a later call returns true at once.
    bool waitForException(int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !exceptions.empty(); });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }

    // Atomic because the test thread sets it while the delivery thread reads it, before that
    // thread has taken the lock.
    std::atomic<bool> throwOnNext{false};
    std::mutex mutex;
    std::condition_variable changed;
    // Filled in order of arrival. The tests index into it after waitFor has seen enough messages,
    // so an index is in range by then.
    std::vector<std::unique_ptr<Message>> messages;
    std::vector<std::string> exceptions;
};

class BrokerMessaging : public ::testing::Test {
protected:
    // Each test gets a newly started broker. A fatal failure in SetUp makes gtest skip the test
    // body, so no test runs without one.
    void SetUp() override { ASSERT_TRUE(broker.start()) << broker.error(); }
    Broker broker;
};

TEST_F(BrokerMessaging, TextAndBytesReachTopicsAndQueuesWithTheirProperties) {
    // The length is given because the NUL after the colon would otherwise end the string: 8
    // characters, the NUL, 4 for the tag and the newline make 14. A body cut at the NUL would fail
    // the comparisons below.
    const std::string bytesBody("Message:\0<x/>\n", 14);
    for (bool topic : {true, false}) {
        SCOPED_TRACE(topic ? "topic" : "queue");
        const std::string channel = topic ? "changes" : "WVK.INTEROP";
        GenericMessageProducer producer(broker.uri(), channel, topic, "Test Producer");
        producer.setReplyDestination("KESTAN.SERVER", false);
        // One text and two byte messages per call. It is called twice for each channel, once for
        // the peer and once for the inbox, which is where the text count of 2 at the end comes
        // from; the four byte messages do not add to it.
        auto sendThree = [&] {
            EXPECT_EQ(taken(producer.sendTextMessage("<dcmessage>100% &amp; done</dcmessage>")), "");
            EXPECT_EQ(taken(producer.sendByteMessage(reinterpret_cast<const unsigned char*>(bytesBody.data()),
                                                     static_cast<unsigned>(bytesBody.size()))),
                      "");
            EXPECT_EQ(taken(producer.sendByteMessage(nullptr, 0)), "");  // sent as it is
        };

        // What an independent peer sees on the wire (alone: a queue shares
        // its messages out among its consumers).
        {
            StompPeer peer;
            ASSERT_EQ(peer.open(broker.port()), "");
            // The subscription comes before the sends, as a topic does not keep messages for
            // subscribers that arrive later.
            ASSERT_EQ(peer.subscribe((topic ? "/topic/" : "/queue/") + channel), "");
            sendThree();
            std::vector<StompMessage> seen = peer.waitFor(3);
            ASSERT_EQ(seen.size(), 3u);
            // Text and bytes are told apart by this flag: false for the text, true for both byte
            // messages, even the one with an empty body.
            EXPECT_FALSE(seen[0].counted);
            EXPECT_EQ(seen[0].body, "<dcmessage>100% &amp; done</dcmessage>");
            // A text message carries no HasHandler property while a byte message carries "false".
            // The selector test further down depends on this difference.
            EXPECT_EQ(seen[0].headers.count("HasHandler"), 0u);
            EXPECT_EQ(seen[0].headers["reply-to"], "/queue/KESTAN.SERVER");
            EXPECT_EQ(seen[0].headers.count("persistent"), 0u);
            EXPECT_TRUE(seen[1].counted);
            EXPECT_EQ(seen[1].body, bytesBody);
            EXPECT_EQ(seen[1].headers["HasHandler"], "false");
            EXPECT_TRUE(seen[2].counted);
            EXPECT_EQ(seen[2].body, "");
        }

        // What our own consumer makes of it.
        Inbox inbox(broker.uri(), channel, "", topic);
        inbox.run();
        ASSERT_TRUE(inbox.isEnabled());
        sendThree();
        ASSERT_EQ(inbox.waitFor(3), 3u);
        auto* text = dynamic_cast<TextMessage*>(inbox.messages[0].get());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->getText(), "<dcmessage>100% &amp; done</dcmessage>");
        ASSERT_NE(text->getCMSReplyTo(), nullptr);
        EXPECT_EQ(text->getCMSReplyTo()->getDestinationType(), Destination::QUEUE);
        EXPECT_EQ(text->getCMSReplyTo()->getName(), "KESTAN.SERVER");
        EXPECT_FALSE(text->propertyExists("HasHandler"));
        auto* bytes = dynamic_cast<BytesMessage*>(inbox.messages[1].get());
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(bytes->getBody(), bytesBody);
        EXPECT_EQ(bytes->getBodyLength(), 14);
        EXPECT_EQ(bytes->getStringProperty("HasHandler"), "false");
        ASSERT_NE(bytes->getCMSDestination(), nullptr);
        EXPECT_EQ(bytes->getCMSDestination()->isTopic(), topic);

        // A send returns once the message is handed over and the count follows later, so the test
        // polls for it instead of reading it once.
        EXPECT_TRUE(eventually([&] { return producer.getNumberOfTextMessages() == 2; }));
        EXPECT_TRUE(producer.isEnabled());
        EXPECT_FALSE(producer.isFailed());
    }
}

TEST_F(BrokerMessaging, PropertiesFromOtherPeersArriveUnescaped) {
    Inbox inbox(broker.uri(), "q", "", false);
    inbox.run();
    ASSERT_TRUE(inbox.isEnabled());
    StompPeer peer;
    ASSERT_EQ(peer.open(broker.port()), "");
    // The name holds a colon, and the value a backslash, a colon and a newline, which are
    // characters that STOMP escapes in headers. The consumer has to give back the plain text under
    // the plain name.
    ASSERT_EQ(peer.send("/queue/q", "body", false, {{"odd:name", "a\\b:c\nd"}, {"correlation-id", "42"}}), "");
    ASSERT_EQ(inbox.waitFor(1), 1u);
    EXPECT_EQ(inbox.messages[0]->getStringProperty("odd:name"), "a\\b:c\nd");
    EXPECT_EQ(inbox.messages[0]->getStringProperty("correlation-id"), "42");
    EXPECT_EQ(inbox.messages[0]->getCMSReplyTo(), nullptr);
}

TEST_F(BrokerMessaging, SelectorsFilterAndABadOneFailsTheStart) {
    // The text message below has no HasHandler, so the comparison is not true for it and the
    // broker holds it back. The byte message has "false" and passes, which makes it the first and
    // sole arrival.
    Inbox handled(broker.uri(), "q", "HasHandler = 'false'", false);
    handled.run();
    ASSERT_TRUE(handled.isEnabled());
    GenericMessageProducer producer(broker.uri(), "q", false, "");
    const unsigned char one[] = {1};
    EXPECT_EQ(taken(producer.sendTextMessage("text has no HasHandler")), "");
    EXPECT_EQ(taken(producer.sendByteMessage(one, 1)), "");
    ASSERT_EQ(handled.waitFor(1), 1u);
    EXPECT_NE(dynamic_cast<BytesMessage*>(handled.messages[0].get()), nullptr);
    EXPECT_EQ(handled.waitFor(2, 500), 1u);

    // The doubled equals sign makes the selector invalid. run() does not throw for it: the failure
    // shows as a log line and a consumer that is not enabled, and onException is not called.
    Inbox bad(broker.uri(), "q", "HasHandler = = 'x'", false);
    testing::internal::CaptureStderr();
    bad.run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.isEnabled());
    EXPECT_NE(log.find("A CMS exception occurred initialising a message consumer: '"), std::string::npos) << log;
    EXPECT_TRUE(bad.exceptions.empty());
}

TEST_F(BrokerMessaging, TemporaryDestinationsBelongToTheProducersConnection) {
    GenericMessageProducer producer(broker.uri(), "q", false, "p");
    producer.setTemporaryReplyDestination(false);
    // getReplyDestination hands its result to the caller, so it is held in a unique_ptr. That also
    // keeps a usable after the producer changes to a temporary topic.
    std::unique_ptr<Destination> a(producer.getReplyDestination());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getDestinationType(), Destination::TEMPORARY_QUEUE);
    // Compares the first 12 characters, the full length of the prefix; what follows is the part
    // that differs between destinations.
    EXPECT_EQ(a->getAddress().compare(0, 12, "/temp-queue/"), 0) << a->getAddress();
    producer.setTemporaryReplyDestination(true);
    std::unique_ptr<Destination> b(producer.getReplyDestination());
    EXPECT_EQ(b->getDestinationType(), Destination::TEMPORARY_TOPIC);
    EXPECT_NE(a->getName(), b->getName());

    // The consumer takes the pointer by reference and sets it to null, so it needs a named
    // variable. release() gives up the unique_ptr's claim first, or the destination would be freed
    // twice.
    Destination* given = b.release();
    Inbox onTemporary(broker.uri(), given, "");
    EXPECT_EQ(given, nullptr);  // taken over
    EXPECT_TRUE(onTemporary.getUsingTopic());
    testing::internal::CaptureStderr();
    // The temporary topic belongs to the producer's connection and the inbox opens its own, so the
    // start has to fail. As with a bad selector, this is logged and not thrown.
    onTemporary.run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(onTemporary.isEnabled());
    EXPECT_NE(log.find("A CMS exception occurred initialising a message consumer: 'a temporary destination"),
              std::string::npos)
        << log;
    // The consumer will own what it is given, so it needs a heap copy and not the temporary that
    // named() returns.
    Destination* queue = Destination::named("KESTAN.SERVER", false).clone();
    Inbox neverRun(broker.uri(), queue, "");  // destroyed unrun: its destination goes with it
    EXPECT_FALSE(neverRun.getUsingTopic());
}

TEST_F(BrokerMessaging, EnablingIsIdempotentAndTheTextCountCoversTheWholeLife) {
    Inbox inbox(broker.uri(), "t", "", true);
    inbox.run();
    GenericMessageProducer producer(broker.uri(), "t", true, "p");
    // The producer is already enabled by its constructor, so this call has nothing to do and
    // reports no error. Disabling twice further down is accepted in the same way.
    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    EXPECT_EQ(taken(producer.sendTextMessage("one")), "");
    EXPECT_EQ(taken(producer.sendTextMessage("   ")), "");  // void: not sent
    // A text frame cannot carry NUL: refused, and the producer goes on.
    EXPECT_EQ(taken(producer.sendTextMessage(std::string("a\0b", 3))),
              "A CMS exception occurred sending a text message: 'a text message cannot hold NUL'");
    EXPECT_TRUE(producer.isEnabled());
    EXPECT_EQ(taken(producer.setEnabled(false)), "");
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(taken(producer.setEnabled(false)), "");
    EXPECT_EQ(taken(producer.sendTextMessage("lost")), "Message producer is not enabled");
    // An empty text is accepted even while the producer is disabled, whereas "lost" just above is
    // refused: the check for a void text comes before the check for being enabled.
    EXPECT_EQ(taken(producer.sendTextMessage("")), "");
    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    EXPECT_EQ(taken(producer.sendTextMessage("two")), "");
    ASSERT_EQ(inbox.waitFor(2), 2u);
    EXPECT_EQ(inbox.waitFor(3, 300), 2u);
    EXPECT_EQ(dynamic_cast<TextMessage*>(inbox.messages[1].get())->getText(), "two");
    // "one" and "two" are counted. The blank text, the text with NUL and "lost" are not, and
    // disabling in between does not reset the count.
    EXPECT_TRUE(eventually([&] { return producer.getNumberOfTextMessages() == 2; }));
}

TEST_F(BrokerMessaging, AnUnreachableOrUnparseableBrokerLeavesTheProducerFailed) {
    // A free port has no listener, so connecting to it is refused at once instead of running into
    // a timeout.
    const std::string down = "tcp://127.0.0.1:" + std::to_string(orvextest::freeLoopbackPort());
    testing::internal::CaptureStderr();
    GenericMessageProducer producer(down, "t", true, "p");
    // The connection is tried in the background, so the failure may come after the constructor has
    // returned. The URI without a scheme below is different: its producer has failed as soon as it
    // is constructed, with no wait.
    EXPECT_TRUE(eventually([&] { return producer.isFailed(); }));
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(taken(producer.sendTextMessage("x")), "Message producer is not enabled");
    const unsigned char b[] = {0};
    EXPECT_EQ(taken(producer.sendByteMessage(b, 1)), "Message producer is not enabled");

    GenericMessageProducer unparseable("broker:61616", "t", true, "p");
    EXPECT_TRUE(unparseable.isFailed());
    EXPECT_FALSE(unparseable.isEnabled());
    EXPECT_EQ(taken(unparseable.setEnabled(true)),
              "A CMS exception occurred initialising a message producer: 'no scheme in 'broker:61616''");

    Inbox consumer(down, "t", "", true);
    consumer.run();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(consumer.isEnabled());
    EXPECT_NE(log.find("A CMS exception occurred initialising a message producer: 'Connection refused'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("A CMS exception occurred initialising a message consumer: 'Connection refused'"),
              std::string::npos)
        << log;
    EXPECT_TRUE(consumer.exceptions.empty());
    Inbox defaulted("", "t", "", true);
    EXPECT_EQ(defaulted.getBrokerUri(), "tcp://127.0.0.1:61616?socket.tcpNoDelay=true");
}

TEST_F(BrokerMessaging, ABrokerThatStopsFailsTheSendsAndABrokerBackServesAgain) {
    GenericMessageProducer producer(broker.uri(), "t", true, "p");
    std::vector<std::pair<uint64_t, std::string>> outcomes;
    // Records a success as an empty string and a failure as the error, " | " and the body, so one
    // comparison covers both. The ids start at 1 and rise with each send.
    producer.setOutcomeListener([&](uint64_t id, const char* error, const std::string& body) {
        outcomes.emplace_back(id, error ? std::string(error) + " | " + body : "");
    });
    EXPECT_EQ(taken(producer.sendTextMessage("before")), "");
    ASSERT_TRUE(eventually([&] {
        producer.processOutcomes();
        return outcomes.size() == 1;
    }));
    EXPECT_EQ(outcomes[0], std::make_pair(uint64_t(1), std::string()));

    broker.stop();
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(producer.sendTextMessage("during")), "");  // handed over
    // This wait does not call processOutcomes, yet the second outcome must be in the vector once
    // isEnabled turns false, because the next assertion reads it straight away.
    ASSERT_TRUE(eventually([&] { return !producer.isEnabled(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].first, 2u);
    EXPECT_EQ(outcomes[1].second.find("A CMS exception occurred sending a text message: '"), 0u) << outcomes[1].second;
    EXPECT_NE(outcomes[1].second.find(" | during"), std::string::npos);
    EXPECT_NE(log.find("A CMS exception occurred sending a text message: '"), std::string::npos) << log;
    EXPECT_FALSE(producer.isFailed());  // a send does not set it

    ASSERT_TRUE(broker.start()) << broker.error();
    StompPeer peer;
    ASSERT_EQ(peer.open(broker.port()), "");
    ASSERT_EQ(peer.subscribe("/topic/t"), "");
    // The producer does not reconnect by itself after a failed send; enabling it again opens the
    // new connection. The peer subscribes first so that it sees "after" on the topic.
    EXPECT_EQ(taken(producer.setEnabled(true)), "");
    EXPECT_EQ(taken(producer.sendTextMessage("after")), "");
    std::vector<StompMessage> seen = peer.waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "after");
    EXPECT_TRUE(producer.isEnabled());
    // "before" and "after" are counted; "during" failed and is not.
    EXPECT_TRUE(eventually([&] { return producer.getNumberOfTextMessages() == 2; }));
}

TEST_F(BrokerMessaging, AFrozenBrokerNeverHoldsTheCallerAndAFullHandOverIsASendError) {
    GenericMessageProducer producer(broker.uri(), "t", true, "p");
    EXPECT_EQ(taken(producer.sendTextMessage("connected")), "");
    // Waits until the first message has gone out, so that the freeze hits an open connection and
    // not one still being made.
    ASSERT_TRUE(eventually([&] { return producer.getNumberOfTextMessages() == 1; }));
    // A stopped process keeps its sockets open but reads nothing, so the sends meet no connection
    // error and pile up in the producer.
    ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    testing::internal::CaptureStderr();
    std::string error;
    int handedOver = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    // The limit of 20000 ends the loop if no error ever comes. The count is checked as at least
    // 10000, since some messages may leave the queue for the socket before it fills up.
    while (error.empty() && handedOver < 20000) {
        const auto start = std::chrono::steady_clock::now();
        error = taken(producer.sendTextMessage("n" + std::to_string(handedOver)));
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        if (error.empty()) ++handedOver;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The broker is resumed before the checks, so that a failing one cannot leave it frozen for
    // the fixture's clean-up.
    kill(broker.pid(), SIGCONT);
    EXPECT_EQ(error, "A CMS exception occurred sending a text message: 'the broker is not keeping up: 10000 sends are "
                     "waiting'");
    EXPECT_GE(handedOver, 10000);
    EXPECT_LT(slowest, std::chrono::seconds(1));  // a wait on the broker would be 5 s
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_NE(log.find(error), std::string::npos);
}

TEST_F(BrokerMessaging, AListenerThatThrowsDoesNotStopDelivery) {
    Inbox inbox(broker.uri(), "q", "", false);
    inbox.run();
    GenericMessageProducer producer(broker.uri(), "q", false, "p");
    // Set before both sends. The queue delivers in order, so "dropped" meets the throw and "kept"
    // shows that delivery went on.
    inbox.throwOnNext = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(taken(producer.sendTextMessage("dropped")), "");
    EXPECT_EQ(taken(producer.sendTextMessage("kept")), "");
    ASSERT_EQ(inbox.waitFor(1), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dynamic_cast<TextMessage*>(inbox.messages[0].get())->getText(), "kept");
    EXPECT_NE(log.find("A CMS exception occurred consuming a message: 'listener failed'"), std::string::npos) << log;
}

TEST_F(BrokerMessaging, StopEndsDeliveryWithNoCallbackAndNoExceptionOnOurOwnClose) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto inbox = std::make_unique<Inbox>(broker.uri(), "KESTAN.SERVER", "", false);
        inbox->run();
        ASSERT_TRUE(inbox->isEnabled());
        GenericMessageProducer producer(broker.uri(), "KESTAN.SERVER", false, "p");
        const std::string body(512, 'b');
        // 3000 messages of 512 bytes make a backlog, so that the stop after about ten arrivals
        // comes in the middle of delivery. Messages left over from an earlier round may still be
        // in the queue, hence the check for at least 10.
        for (int i = 0; i < 3000; ++i)
            ASSERT_EQ(taken(producer.sendByteMessage(reinterpret_cast<const unsigned char*>(body.data()),
                                                     static_cast<unsigned>(body.size()))),
                      "");
        ASSERT_GE(inbox->waitFor(10), 10u);
        inbox->stop();
        // Read after stop() has returned. Any callback still running in the next 300 ms would
        // change the count.
        const size_t atStop = inbox->count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(inbox->count(), atStop);
        EXPECT_TRUE(inbox->exceptions.empty());
        inbox->stop();  // again: nothing
        inbox.reset();
    }
}

TEST_F(BrokerMessaging, ABrokerThatGoesAwayIsReportedOnce) {
    // An inactivity of 0 turns the heart-beats off, so the loss has to be noticed from the
    // connection itself.
    Inbox inbox(broker.uri() + "?wireFormat.maxInactivityDuration=0", "q", "", false);
    inbox.run();
    ASSERT_TRUE(inbox.isEnabled());
    broker.stop();
    ASSERT_TRUE(inbox.waitForException());
    // Leaves time for a second report to arrive, which the count of exactly 1 would then reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(inbox.mutex);
    EXPECT_EQ(inbox.exceptions.size(), 1u);
}

TEST_F(BrokerMessaging, HeartBeatsKeepAQuietConsumerAndAFrozenBrokerIsNoticed) {
    Inbox inbox(broker.uri() + "?wireFormat.maxInactivityDuration=1000", "q", "", false);
    inbox.run();
    ASSERT_TRUE(inbox.isEnabled());
    // Five times the inactivity limit of 1000 ms with no messages: without heart-beats the
    // consumer would have been reported as lost by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    {
        // The block releases the lock before waitFor below, which takes the same mutex and would
        // otherwise deadlock. exceptions[0] is evaluated only if the check fails, so an empty
        // vector is not indexed.
        std::lock_guard<std::mutex> lock(inbox.mutex);
        EXPECT_TRUE(inbox.exceptions.empty()) << inbox.exceptions[0];
    }
    GenericMessageProducer producer(broker.uri(), "q", false, "p");
    EXPECT_EQ(taken(producer.sendTextMessage("still listening")), "");
    EXPECT_EQ(inbox.waitFor(1), 1u);

    ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    // The result is kept and checked after SIGCONT, because a failing ASSERT returns at once and
    // would leave the broker frozen.
    const bool noticed = inbox.waitForException(10000);
    kill(broker.pid(), SIGCONT);
    ASSERT_TRUE(noticed);
    EXPECT_EQ(inbox.exceptions[0], "the broker missed its heart-beat");
}

TEST_F(BrokerMessaging, TheBrokerLoginComesFromTheSettings) {
    broker.stop();
    ASSERT_TRUE(broker.start(false, "orvex:s3cret")) << broker.error();
    // The pass without a login has to come first, as the variables set in the second pass stay set
    // until the end of the test.
    for (bool withLogin : {false, true}) {
        SCOPED_TRACE(withLogin);
        if (withLogin) {
            setenv("brokerUser", "orvex", 1);
            setenv("brokerPassword", "s3cret", 1);
        }
        testing::internal::CaptureStderr();
        GenericMessageProducer producer(broker.uri(), "q", false, "p");
        // Succeeds in both passes: the message is handed over before the broker has answered the
        // login. A refusal shows later, through isFailed.
        EXPECT_EQ(taken(producer.sendTextMessage("with login")), "");
        Inbox inbox(broker.uri(), "q", "", false);
        inbox.run();
        EXPECT_EQ(inbox.isEnabled(), withLogin);
        if (withLogin)
            EXPECT_EQ(inbox.waitFor(1), 1u);
        else
            EXPECT_TRUE(eventually([&] { return producer.isFailed(); }));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;  // never logged
    }
    // The environment belongs to the whole process, so a login left behind would reach the tests
    // that run after this one.
    unsetenv("brokerUser");
    unsetenv("brokerPassword");
}

TEST_F(BrokerMessaging, StompOverTlsChecksTheBrokersCertificate) {
    broker.stop();
    ASSERT_TRUE(broker.start(true)) << broker.error();
    const char* saved = std::getenv("SSL_CERT_FILE");
    // Copied because setenv may invalidate the pointer that getenv returned. Afterwards the
    // pointer serves only to tell whether the variable was set at all.
    const std::string savedValue = saved ? saved : "";
    // The third case uses 127.1, a short form of 127.0.0.1. It reaches the same broker, but the
    // text is not a name in the certificate, so the connection must fail although the issuer is
    // trusted.
    struct Case {
        const char* name;
        bool trusted;
        std::string uri;
        bool works;
    } cases[] = {
        {"trusted, by name", true, broker.tlsUri(), true},
        {"trusted, by address", true, "ssl://127.0.0.1:" + std::to_string(broker.tlsPort()), true},
        {"trusted, name not in the certificate", true, "ssl://127.1:" + std::to_string(broker.tlsPort()), false},
        {"not trusted", false, broker.tlsUri(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trusted)
            setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
        else
            setenv("SSL_CERT_FILE", "/nonexistent", 1);
        // The peer uses the plain port, so it can tell whether the message reached the broker
        // whatever the outcome of the TLS check.
        StompPeer peer;
        ASSERT_EQ(peer.open(broker.port()), "");
        ASSERT_EQ(peer.subscribe("/queue/secure"), "");
        testing::internal::CaptureStderr();
        GenericMessageProducer producer(c.uri + "?socket.tcpNoDelay=true", "secure", false, "p");
        EXPECT_EQ(taken(producer.sendTextMessage("over tls")), "");
        Inbox inbox(c.uri, "secure", "", false);
        inbox.run();
        if (c.works) {
            EXPECT_EQ(peer.waitFor(1).size(), 1u);
            EXPECT_TRUE(inbox.isEnabled());
            EXPECT_TRUE(producer.isEnabled());
        } else {
            EXPECT_TRUE(eventually([&] { return producer.isFailed(); }));
            EXPECT_FALSE(inbox.isEnabled());
            // A send over a refused connection still returns no error, so the proof is that
            // nothing reaches the queue within 300 ms.
            EXPECT_EQ(peer.waitFor(1, 300).size(), 0u);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        if (!c.works) {
            EXPECT_NE(log.find("A CMS exception occurred initialising a message consumer: '"), std::string::npos)
                << log;
        }
    }
    if (saved)
        setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

}  // namespace
