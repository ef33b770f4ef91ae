/*
 * Runs a producer's broker traffic on one thread: handOver() queues commands, run() takes them in
 * batches, and outcomes gather until takeOutcomes() collects them. A send that was written sits in
 * awaitingReceipt_ until collectReceipts() matches its receipt or fail() gives it an error, so it
 * gets one outcome either way. generation_ ties sends to the connect they were queued for. After a
 * lost connection nothing reconnects by itself: sends fail with the stored reason until the next
 * Connect command.
 */
#include "server/messaging/producer_writer.h"

#include <utility>

#include "general/runtime/debug_log.h"
#include "server/messaging/stomp_frame.h"

namespace ORVEXMessaging {

namespace {

// Sends written before their receipts are collected: small enough that the
// receipts never fill the socket while the writer is still writing.
constexpr size_t kReceiptWindow = 256;

const char kNotConnected[] = "the producer is not connected";

}  // namespace

// thread_ is declared last in the class, so the mutexes, queues and connection exist before run()
// starts using them.
ProducerWriter::ProducerWriter() : thread_([this] { run(); }) {}

ProducerWriter::~ProducerWriter() { finish(); }

void ProducerWriter::finish() {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        // A second call, such as the destructor's after an explicit finish(), keeps the first
        // deadline.
        if (!stopping_) {
            stopping_ = true;
            stopDeadline_ = stomp::Clock::now() + stomp::kBrokerWait;
        }
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool ProducerWriter::handOver(WriterCommand&& command) {
    {
        std::lock_guard<std::mutex> lock(commandMutex_);
        if (command.kind == WriterCommand::Send) {
            // A refused command is not moved from, so the caller still has its body. Only sends
            // count: with 10000 queued the next send is refused, but a Connect or Disconnect still
            // gets in.
            if (queuedSends_ >= kMaxQueuedSends) return false;
            ++queuedSends_;
        }
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
    return true;
}

std::vector<WriterOutcome> ProducerWriter::takeOutcomes() {
    std::vector<WriterOutcome> taken;
    std::lock_guard<std::mutex> lock(outcomeMutex_);
    taken.swap(outcomes_);
    return taken;
}

void ProducerWriter::report(WriterOutcome&& outcome) {
    std::lock_guard<std::mutex> lock(outcomeMutex_);
    outcomes_.push_back(std::move(outcome));
}

// Takes commandMutex_, so it must not be called with that lock held. Once stopping, waits share
// one end: with finish() at 0 s, a wait begun at 3 s ends at 5 s, not 8 s.
stomp::Clock::time_point ProducerWriter::deadline() const {
    stomp::Clock::time_point d = stomp::Clock::now() + stomp::kBrokerWait;
    std::lock_guard<std::mutex> lock(commandMutex_);
    return stopping_ && stopDeadline_ < d ? stopDeadline_ : d;
}

void ProducerWriter::run() {
    Debug::markBrokerThread();
    std::vector<WriterCommand> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(commandMutex_);
            wake_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
            // Tests the queue rather than stopping_, so commands queued before finish() are still
            // run.
            if (commands_.empty()) break;  // stopping, nothing left
            while (!commands_.empty() && batch.size() < kReceiptWindow) {
                if (commands_.front().kind == WriterCommand::Send) --queuedSends_;
                batch.push_back(std::move(commands_.front()));
                commands_.pop_front();
            }
        }
        for (WriterCommand& c : batch) execute(c);
        batch.clear();
        collectReceipts();
    }
    connection_.close();
}

void ProducerWriter::execute(WriterCommand& c) {
    switch (c.kind) {
    case WriterCommand::Connect: connect(c); break;
    case WriterCommand::Send: send(c); break;
    case WriterCommand::Disconnect: disconnect(c); break;
    }
}

void ProducerWriter::connect(WriterCommand& c) {
    // Settles the sends written on the old connection, whose receipts would be lost with the close
    // below.
    collectReceipts();
    connection_.close();
    // Set before opening, so that sends queued for a connect that failed match it and report its
    // error.
    generation_ = c.generation;
    stomp::Frame connected;
    std::string error = connection_.open(c.uri, "0,0", c.login, c.passcode, connected);
    WriterOutcome o;
    o.generation = c.generation;
    if (error.empty()) {
        connected_ = true;
        o.kind = WriterOutcome::Connected;
    } else {
        connected_ = false;
        lostBecause_ = error;
        o.kind = WriterOutcome::ConnectFailed;
        o.error = error;
    }
    report(std::move(o));
}

void ProducerWriter::send(WriterCommand& c) {
    if (c.generation != generation_ || !connected_) {
        WriterOutcome o;
        o.kind = WriterOutcome::SendFailed;
        o.generation = c.generation;
        o.id = c.id;
        o.bytes = c.bytes;
        o.error = c.generation == generation_ && !lostBecause_.empty() ? lostBecause_ : kNotConnected;
        o.body = std::move(c.body);
        report(std::move(o));
        return;
    }
    stomp::Frame frame("SEND");
    frame.add("destination", c.destination);
    frame.add("receipt", std::to_string(c.id));
    if (c.bytes) frame.add("HasHandler", "false");
    if (!c.replyTo.empty()) frame.add("reply-to", c.replyTo);
    // Swapped rather than copied; the body goes back into c below because fail() returns it with
    // the outcome.
    frame.body.swap(c.body);
    std::string error = connection_.write(stomp::encode(frame, c.bytes), deadline());
    c.body.swap(frame.body);
    // Queued before the error check, so that fail() reports this send along with the earlier ones.
    awaitingReceipt_.push_back(std::move(c));
    if (!error.empty()) {
        fail(error);
        return;
    }
    if (awaitingReceipt_.size() >= kReceiptWindow) collectReceipts();
}

void ProducerWriter::disconnect(const WriterCommand& c) {
    if (c.generation != generation_) return;
    collectReceipts();
    if (connected_) {
        stomp::Frame bye("DISCONNECT");
        bye.add("receipt", "disconnect");
        // One deadline covers both the write and the answer. Whatever comes of them, the
        // connection is closed and no outcome is reported.
        stomp::Clock::time_point until = deadline();
        if (connection_.write(stomp::encode(bye, false), until).empty()) {
            stomp::Frame answer;
            std::string error;
            while (connection_.receive(answer, until, -1, error) == stomp::Connection::GotFrame &&
                   answer.command != "RECEIPT" && answer.command != "ERROR") {}
        }
    }
    connection_.close();
    connected_ = false;
    lostBecause_ = kNotConnected;
}

void ProducerWriter::collectReceipts() {
    while (!awaitingReceipt_.empty()) {
        stomp::Frame answer;
        std::string error;
        stomp::Connection::Wait w = connection_.receive(answer, deadline(), -1, error);
        if (w == stomp::Connection::TimedOut) error = "timed out waiting for the broker's receipt";
        if (w != stomp::Connection::GotFrame) {
            fail(error);
            return;
        }
        if (answer.command == "ERROR") {
            fail(stomp::errorFrameText(answer));
            return;
        }
        if (answer.command != "RECEIPT") continue;
        const std::string* id = answer.header("receipt-id");
        if (!id) continue;
        // Receipts come in the order of the sends.
        size_t matched = 0;
        while (matched < awaitingReceipt_.size() && std::to_string(awaitingReceipt_[matched].id) != *id) ++matched;
        if (matched == awaitingReceipt_.size()) continue;
        // A receipt also settles the sends before it: with 7, 8 and 9 waiting, receipt-id 8 gives
        // matched = 1, reports 7 and 8 as Sent and leaves 9.
        for (size_t i = 0; i <= matched; ++i) {
            WriterCommand done = std::move(awaitingReceipt_.front());
            awaitingReceipt_.pop_front();
            WriterOutcome o;
            o.kind = WriterOutcome::Sent;
            o.generation = done.generation;
            o.id = done.id;
            o.bytes = done.bytes;
            report(std::move(o));
        }
    }
}

// Sends still in the batch are not touched here; send() fails them afterwards with lostBecause_,
// so outcomes keep the order of the sends.
void ProducerWriter::fail(const std::string& error) {
    connected_ = false;
    lostBecause_ = error;
    connection_.close();
    for (WriterCommand& c : awaitingReceipt_) {
        WriterOutcome o;
        o.kind = WriterOutcome::SendFailed;
        o.generation = c.generation;
        o.id = c.id;
        o.bytes = c.bytes;
        o.error = error;
        o.body = std::move(c.body);
        report(std::move(o));
    }
    awaitingReceipt_.clear();
}

}  // namespace ORVEXMessaging
