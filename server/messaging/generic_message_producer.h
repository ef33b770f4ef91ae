// A sender of text and bytes messages to one topic or queue of a broker.
// The caller's thread never waits on the broker: enabling, sending and
// disabling are handed to the producer's own writer thread, which connects,
// writes each SEND with a receipt and waits for it (at most 5 s per wait).
// What the writer learns comes back through a mutex-guarded queue and is
// taken in on the caller's thread by the next call of any operation: a
// failure then tears the producer down, and the outcome of every send goes
// to the outcome listener. Errors are interned texts (NULL: success); no
// operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "general/runtime/globals.h"
#include "server/messaging/destination.h"

namespace ORVEXMessaging {

class GenericMessageProducerImpl;

class GenericMessageProducer {
public:
    // Stores the settings and enables at once (the connect is handed over).
    GenericMessageProducer(const std::string& brokerUri, const std::string& channelName, bool useTopic,
                           const char* producerName);
    // close(), with no outcome told to the listener.
    virtual ~GenericMessageProducer();
    GenericMessageProducer(const GenericMessageProducer&) = delete;
    GenericMessageProducer& operator=(const GenericMessageProducer&) = delete;

    zyl_byte* setEnabled(bool enabled);
    // NULL once handed over; a void text is not sent and answers NULL.
    zyl_byte* sendTextMessage(const std::string& text);
    zyl_byte* sendByteMessage(const unsigned char* bytes, unsigned int length);

    bool isEnabled();
    bool isFailed();
    void setDCNSentSuccess(bool sent) { failed_ = !sent; }

    const std::string& getBrokerUri() const;
    const std::string& getChannelName() const;
    bool getUsingTopic() const;
    bool getUsingQueue() const { return !getUsingTopic(); }
    // Text messages whose receipt came back, over the producer's whole life.
    int getNumberOfTextMessages();

    void setReplyDestination(const std::string& name, bool useTopic);
    void setTemporaryReplyDestination(bool useTopic);
    // A copy the caller owns; NULL when none is set.
    Destination* getReplyDestination() const;

    // Called on the caller's thread for each send handed over, in order:
    // error NULL when its receipt came, else the interned error text (valid
    // during the call) and the message body that was not sent.
    using OutcomeListener = std::function<void(uint64_t sendId, const char* error, const std::string& body)>;
    void setOutcomeListener(OutcomeListener listener);
    // The id of the last send handed over (0: none yet).
    uint64_t getLastSendId() const;
    // Takes in what the writer thread reported since the last call.
    void processOutcomes();
    // Ends the producer: what was handed over is written and its receipts
    // collected within one broker wait, then it disconnects; the outcome of
    // every send has gone to the listener when it returns. It sends nothing
    // after (not enabled).
    void close();

private:
    zyl_byte* enable();

    GenericMessageProducerImpl* impl_;
    bool failed_ = false;
};

}  // namespace ORVEXMessaging
