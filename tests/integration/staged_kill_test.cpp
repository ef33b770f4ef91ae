// A real orvexd killed with SIGKILL at random moments while a client commits
// staged updates of four files again and again; after each restart on the
// same data directory every file is readable, every acknowledged update is
// wholly in place and the one in flight at the kill is wholly in place or
// wholly absent. ORVEX_KILL_ROUNDS sets the rounds (default 12).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "database/store/commit_journal.h"
#include "file_requests.h"

using namespace filetest;
using orvextest::Arg;
using orvextest::PacketPtr;
using orvextest::RawSession;

namespace {

const int kFiles = 4;

std::string pathOf(int i) { return "/k/f" + std::to_string(i) + ".dt"; }

// The content of generation g of file i: long enough to span writes.
std::string contentOf(int g, int i) {
    std::string text = "generation " + std::to_string(g) + " of file " + std::to_string(i) + "\n";
    while (text.size() < 9000) text += text;
    return text;
}

// The generation a content holds, -1 for anything else.
int generationOf(const std::string& content, int i) {
    if (content.compare(0, 11, "generation ") != 0) return -1;
    const int g = std::atoi(content.c_str() + 11);
    return content == contentOf(g, i) ? g : -1;
}

int rounds() {
    const char* text = std::getenv("ORVEX_KILL_ROUNDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 12;
}

class ServerKilledDuringCommits : public FileServer {
protected:
    // One update: every file staged (half with a backup), then the commit.
    // False once the server has gone; *acknowledged when its commit was answered.
    bool update(RawSession& s, int g, bool* sent, bool* acknowledged) {
        *sent = *acknowledged = false;
        for (int i = 0; i < kFiles; ++i) {
            PacketPtr opened = open(s, pathOf(i), "wb", i == 0 ? 1 : 0, i % 2 ? 1 : 2);
            if (!opened || opened->packetType != 'S') return false;
            PacketPtr closed =
                s.request('F', 'C', {Arg::I(orvextest::intArg(opened.get(), 0)), Arg::D(contentOf(g, i))});
            if (!closed || closed->packetType != 'S') return false;
        }
        *sent = true;
        PacketPtr reply = s.request('C', 'C', {Arg::I(1)});
        if (!reply) return false;
        EXPECT_EQ(render(reply.get()), "S");
        *acknowledged = reply->packetType == 'S';
        return true;
    }
};

TEST_F(ServerKilledDuringCommits, EveryAcknowledgedUpdateIsWholeAfterEachRestart) {
    std::filesystem::create_directories(data("/k"));
    for (int i = 0; i < kFiles; ++i) put(pathOf(i) + "c", contentOf(0, i));
    std::mt19937 random(20261227);
    int acknowledged = 0;  // the last generation answered
    int rolledForward = 0;
    for (int round = 0; round < rounds(); ++round) {
        const pid_t pid = server.pid();
        const int delay = std::uniform_int_distribution<int>(20, 600)(random);
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ::kill(pid, SIGKILL);
        });
        int inFlight = -1;  // sent, not answered
        {
            RawSession s;
            if (s.open(server.port()) == nullptr && s.connect("killed", "crashhost")) {
                for (int g = acknowledged + 1;; ++g) {
                    bool sent = false;
                    bool answered = false;
                    const bool alive = update(s, g, &sent, &answered);
                    if (answered) acknowledged = g;
                    if (!alive) {
                        if (sent && !answered) inFlight = g;
                        break;
                    }
                }
            }
        }
        killer.join();
        server.kill();
        // The claim the kill left names the old port; the restart takes another.
        std::filesystem::remove(data("/servdata.dtc"));
        ASSERT_TRUE(server.start()) << server.error() << server.stderrText();

        const std::string at = "round " + std::to_string(round) + ", acknowledged " + std::to_string(acknowledged) +
                               ", in flight " + std::to_string(inFlight);
        int found = -2;
        RawSession reader;
        ASSERT_EQ(reader.open(server.port()), nullptr);
        ASSERT_TRUE(reader.connect("reader", "crashhost"));
        for (int i = 0; i < kFiles; ++i) {
            // Read through the server, as a client would, to the end (which
            // closes the handle and its lock).
            PacketPtr opened = open(reader, pathOf(i), "rb", -1, 1);
            ASSERT_TRUE(opened && opened->packetType == 'S') << at << ": " << render(opened.get());
            std::string content = bytesArg(opened.get(), 1);
            for (std::string chunk = content; chunk.size() == 6144;) {
                PacketPtr rest = reader.request('F', 'R', {Arg::I(orvextest::intArg(opened.get(), 0))});
                ASSERT_TRUE(rest && rest->packetType == 'S') << at;
                chunk = bytesArg(rest.get(), 0);
                content += chunk;
            }
            const int g = generationOf(content, i);
            ASSERT_GE(g, 0) << at << ": file " << i << " is torn";
            if (found == -2) found = g;
            EXPECT_EQ(g, found) << at << ": files of different updates";
            if (i % 2 == 0 && g > 0) {
                EXPECT_EQ(generationOf(get(pathOf(i) + "b"), i), g - 1) << at << ": backup";
            }
        }
        ASSERT_TRUE(found == acknowledged || found == inFlight) << at << ": found " << found;
        if (found == inFlight) ++rolledForward;
        acknowledged = found;
        EXPECT_EQ(get("/" + std::string(OrvexdProtocol::DB_commit_journal_file)), "") << at;
    }
    // How often a kill cut a commit between its record and its done line.
    const std::string log = server.logText();
    int records = 0;
    for (size_t at = log.find("rolled forward"); at != std::string::npos; at = log.find("rolled forward", at + 1))
        ++records;
    RecordProperty("records_rolled_forward", records);
    RecordProperty("in_flight_rolled_forward", rolledForward);
    EXPECT_GT(acknowledged, rounds() / 2) << "too few commits were answered to tell anything";
}

}  // namespace
