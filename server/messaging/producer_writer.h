// The writer thread behind a message producer: it owns the broker
// connection and works through the commands the main thread hands over, in
// order (connect, send, disconnect), and reports each outcome back. Only the
// two queues are shared, each under its own mutex; the thread touches no
// other state. Every wait on the broker ends after kBrokerWait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/messaging/broker_uri.h"
#include "server/messaging/stomp_connection.h"

namespace ORVEXMessaging {

struct WriterCommand {
    enum Kind { Connect, Send, Disconnect } kind = Send;
    uint64_t generation = 0;  // the enabling it belongs to
    // Send:
    uint64_t id = 0;
    bool bytes = false;
    std::string destination;
    std::string replyTo;  // address, or empty
    std::string body;
    // Connect:
    BrokerUri uri;
    std::string login, passcode;
};

struct WriterOutcome {
    enum Kind { Connected, ConnectFailed, Sent, SendFailed } kind = Sent;
    uint64_t generation = 0;
    uint64_t id = 0;
    bool bytes = false;
    std::string error;
    std::string body;  // of a failed send
};

class ProducerWriter {
public:
    // Sends waiting at most; one more is refused.
    static constexpr size_t kMaxQueuedSends = 10000;

    ProducerWriter();
    // Runs finish().
    ~ProducerWriter();
    ProducerWriter(const ProducerWriter&) = delete;
    ProducerWriter& operator=(const ProducerWriter&) = delete;

    // False when it is a send and kMaxQueuedSends are waiting.
    bool handOver(WriterCommand&& command);
    std::vector<WriterOutcome> takeOutcomes();
    // Works through what is queued within one broker wait and ends the
    // thread; every send handed over then has its outcome. Commands handed
    // over later are never run.
    void finish();

private:
    void run();
    void execute(WriterCommand& c);
    void connect(WriterCommand& c);
    void send(WriterCommand& c);
    void disconnect(const WriterCommand& c);
    // Waits for the receipts of every send written so far.
    void collectReceipts();
    // The connection is lost: every send still waiting fails with error.
    void fail(const std::string& error);
    void report(WriterOutcome&& outcome);
    stomp::Clock::time_point deadline() const;

    mutable std::mutex commandMutex_;
    std::condition_variable wake_;
    std::deque<WriterCommand> commands_;
    size_t queuedSends_ = 0;
    bool stopping_ = false;
    stomp::Clock::time_point stopDeadline_;

    std::mutex outcomeMutex_;
    std::vector<WriterOutcome> outcomes_;

    // Writer thread only.
    stomp::Connection connection_;
    uint64_t generation_ = 0;
    bool connected_ = false;
    std::string lostBecause_;
    std::deque<WriterCommand> awaitingReceipt_;

    std::thread thread_;
};

}  // namespace ORVEXMessaging
