/*
 * Makes destinations from a plain name, from a process-wide counter or from the address in a
 * frame, keeping kind, name and address consistent through the private constructor.
 */
#include "server/messaging/destination.h"

#include <atomic>
#include <utility>

namespace ORVEXMessaging {

namespace {

const char kTopic[] = "/topic/";
const char kQueue[] = "/queue/";
const char kTempTopic[] = "/temp-topic/";
const char kTempQueue[] = "/temp-queue/";
// How the broker names a temporary destination of another connection.
const char kRemoteTempTopic[] = "/remote-temp-topic/";
const char kRemoteTempQueue[] = "/remote-temp-queue/";

// Sets rest only on a match, so one variable can serve a chain of attempts.
bool startsWith(const std::string& text, const char* prefix, std::string& rest) {
    const std::string p(prefix);
    if (text.compare(0, p.size(), p) != 0) return false;
    rest = text.substr(p.size());
    return true;
}

}  // namespace

Destination::Destination(DestinationType type, std::string name, std::string address)
    : type_(type), name_(std::move(name)), address_(std::move(address)) {}

Destination Destination::named(const std::string& name, bool topic) {
    return Destination(topic ? TOPIC : QUEUE, name, (topic ? kTopic : kQueue) + name);
}

Destination Destination::temporary(bool topic) {
    // The atomic counter keeps names distinct when several threads ask at once; the first is
    // "/temp-queue/1" or "/temp-topic/1".
    static std::atomic<unsigned long> counter{0};
    const std::string name = std::to_string(++counter);
    return Destination(topic ? TEMPORARY_TOPIC : TEMPORARY_QUEUE, name, (topic ? kTempTopic : kTempQueue) + name);
}

Destination Destination::fromAddress(const std::string& address) {
    std::string rest;
    if (startsWith(address, kTopic, rest)) return Destination(TOPIC, rest, address);
    if (startsWith(address, kQueue, rest)) return Destination(QUEUE, rest, address);
    // Both spellings give the same kind, but the full address is kept, so an answer goes to
    // exactly the address received.
    if (startsWith(address, kTempTopic, rest) || startsWith(address, kRemoteTempTopic, rest))
        return Destination(TEMPORARY_TOPIC, rest, address);
    if (startsWith(address, kTempQueue, rest) || startsWith(address, kRemoteTempQueue, rest))
        return Destination(TEMPORARY_QUEUE, rest, address);
    // The address stays without a prefix: "orders" does not compare equal to named("orders",
    // false), whose address is "/queue/orders".
    return Destination(QUEUE, address, address);
}

}  // namespace ORVEXMessaging
