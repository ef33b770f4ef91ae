// A broker destination as a value: its kind, its name and the address STOMP
// frames carry ("/topic/NAME", "/queue/NAME", "/temp-queue/N", ...). Copies
// are independent; clone() hands a heap copy to a new owner.
#pragma once

#include <string>

namespace ORVEXMessaging {

class Destination {
public:
    enum DestinationType { TOPIC, QUEUE, TEMPORARY_TOPIC, TEMPORARY_QUEUE };

    // A topic or a queue of that name.
    static Destination named(const std::string& name, bool topic);
    // A temporary topic or queue, unique in this process; it exists on the
    // broker only through the connection that uses it.
    static Destination temporary(bool topic);
    // The destination a frame names; an address of no known kind is taken
    // as a queue of that name.
    static Destination fromAddress(const std::string& address);

    DestinationType getDestinationType() const { return type_; }
    bool isTopic() const { return type_ == TOPIC || type_ == TEMPORARY_TOPIC; }
    bool isTemporary() const { return type_ == TEMPORARY_TOPIC || type_ == TEMPORARY_QUEUE; }
    const std::string& getName() const { return name_; }
    const std::string& getAddress() const { return address_; }

    Destination* clone() const { return new Destination(*this); }
    bool operator==(const Destination& other) const { return address_ == other.address_; }

private:
    Destination(DestinationType type, std::string name, std::string address);

    DestinationType type_;
    std::string name_;
    std::string address_;
};

}  // namespace ORVEXMessaging
