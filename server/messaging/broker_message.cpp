/*
 * Gives each message its own copies of its destinations: the copy constructor and both setters go
 * through one clone helper, which keeps null as null. Callers therefore keep ownership of what
 * they pass in.
 */
#include "server/messaging/broker_message.h"

namespace ORVEXMessaging {

namespace {
std::unique_ptr<Destination> copyOf(const Destination* d) {
    return d ? std::unique_ptr<Destination>(d->clone()) : nullptr;
}
}  // namespace

Message::~Message() = default;

Message::Message(const Message& other)
    : properties_(other.properties_), replyTo_(copyOf(other.replyTo_.get())),
      destination_(copyOf(other.destination_.get())) {}

// A property stored with an empty text gives the same answer as a missing one; propertyExists
// tells them apart.
std::string Message::getStringProperty(const std::string& name) const {
    auto found = properties_.find(name);
    return found == properties_.end() ? std::string() : found->second;
}

// The clone is made before the old destination is released, so passing the message's own current
// pointer works.
void Message::setCMSReplyTo(const Destination* destination) { replyTo_ = copyOf(destination); }

void Message::setCMSDestination(const Destination* destination) { destination_ = copyOf(destination); }

}  // namespace ORVEXMessaging
