// An abstract receiver of the messages of one topic or queue. run()
// connects and subscribes on the caller's thread (each wait at most 5 s);
// then a reader thread of the consumer's own parses the frames and calls
// onMessage with a copy the subclass owns, or onException once when the
// connection breaks (end of file, an ERROR frame, a missed heart-beat),
// after which it ends. The subclass's callbacks run on that thread and must
// only hand data over under a lock of their own. stop() ends delivery:
// once it has begun no callback starts; subclasses call it first in their
// destructor, so that no callback reaches a half-destroyed object.
#pragma once

#include <string>

#include "server/messaging/broker_message.h"

namespace ORVEXMessaging {

class GenericMessageConsumerImpl;

class GenericMessageConsumer {
public:
    // Listens on destination, which the consumer takes over (the caller's
    // pointer is cleared). A temporary destination is refused by run().
    GenericMessageConsumer(const std::string& brokerURI, Destination*& destination, const std::string& selector);
    // Listens on the topic or queue named channelName.
    GenericMessageConsumer(const std::string& brokerURI, const std::string& channelName, const std::string& selector,
                           bool useTopic);
    virtual ~GenericMessageConsumer();
    GenericMessageConsumer(const GenericMessageConsumer&) = delete;
    GenericMessageConsumer& operator=(const GenericMessageConsumer&) = delete;

    virtual void onMessage(const Message* message) = 0;
    virtual void onException(const CMSException& exception) = 0;

    virtual void run();
    virtual bool isEnabled();

    // Marks the consumer closing, sends DISCONNECT, shuts the socket down and
    // joins the reader thread. Again: nothing.
    void stop();

    // The broker URI in use (the default one when none was given).
    const std::string& getBrokerUri() const;
    bool getUsingTopic() const;

private:
    GenericMessageConsumerImpl* impl_;
};

}  // namespace ORVEXMessaging
