// Start-up time of a real orvexd with and without directory registration:
// from the start of the process to the first client answered (the server
// registers after it listens and serves after it registered), without a
// directory, with a fresh registration in a local slapd, with a restart that
// reconnects, and with a slapd that accepts connections but never answers.
// Rounds of the first three take turns; min/median/max are printed with the
// median cost of registration. Aim: at most 200 ms added by a local slapd.
// Usage: bench_directory_startup [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/directory/nrd_lib.h"
#include "support/server_fixture.h"
#include "support/slapd_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvextest::OrvexdServer;
using orvextest::SlapdServer;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_directory_startup: %s\n", what.c_str());
    std::exit(1);
}

// Milliseconds from the start to the first answered client.
double timedStart(OrvexdServer& server, const std::map<std::string, std::string>& settings) {
    OrvexdServer::Options options;
    options.logLevel = 0;
    options.withLogFile = false;
    options.settings = settings;
    const auto begin = Clock::now();
    if (!server.start(options)) fail("orvexd did not start: " + server.error());
    orvextest::TestClient client(server.port());
    if (const char* error = client.connect()) fail(std::string("no answer: ") + error);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    client.disconnect();
    return ms;
}

void stop(OrvexdServer& server) {
    orvextest::runProgram(TARQUEL_PATH, {"-K", "-d", std::to_string(server.port()) + "@127.0.0.1"});
    if (server.waitExit(30).status != 0) fail("orvexd did not end cleanly");
}

struct Figures {
    std::vector<double> ms;
    double median() const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    void print(const char* name) const {
        std::printf("%-44s min %7.1f  median %7.1f  max %7.1f ms\n", name, *std::min_element(ms.begin(), ms.end()),
                    median(), *std::max_element(ms.begin(), ms.end()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    SlapdServer slapd;
    if (!slapd.start()) fail("slapd did not start: " + slapd.error());
    const std::map<std::string, std::string> plain = {{"dataFormatVersion", "9"}};
    std::map<std::string, std::string> directory = plain;
    directory.insert({{"nrdEnabled", ""},
                      {"nrdHostName", "127.0.0.1"},
                      {"nrdPortNumber", std::to_string(slapd.port())},
                      {"databaseId", "DB-1"},
                      {"databaseName", "Bench"}});

    Figures without, fresh, restart, hung;
    for (int round = 0; round < rounds; ++round) {
        {
            OrvexdServer server;
            without.ms.push_back(timedStart(server, plain));
            stop(server);
        }
        {
            OrvexdServer server;
            fresh.ms.push_back(timedStart(server, directory));
            stop(server);
            restart.ms.push_back(timedStart(server, {}));  // the stored id: reconnect
            stop(server);
        }
    }
    slapd.pause();
    {
        OrvexdServer server;
        hung.ms.push_back(timedStart(server, directory));
        stop(server);
    }
    slapd.resume();

    std::printf("start-up of orvexd to its first answered client, %d rounds\n", rounds);
    without.print("without a directory (reference)");
    fresh.print("first start, registers in a local slapd");
    restart.print("restart, reconnects in a local slapd");
    hung.print("slapd that never answers (one run)");
    std::printf("registration adds (median): first start %.1f ms, restart %.1f ms; aim at most 200 ms\n",
                fresh.median() - without.median(), restart.median() - without.median());
    std::printf("a directory that never answers adds %.1f ms (two session attempts of %d s time-out)\n",
                hung.median() - without.median(), NRDLIB_TIMEOUT_SECONDS);
    return 0;
}
