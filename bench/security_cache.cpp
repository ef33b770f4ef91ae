// Server security on the request path: rights look-ups in the security
// cache, beside a std::unordered_map look-up of the very same keys, and the
// classification of client paths (normalise, then find the protected
// resource as a file check does), beside the file layer's own slasher pass
// over the same paths. Rounds alternate the two sides; min, median and max
// are printed.
// Usage: bench_security_cache [rounds, default 9]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "general/runtime/sys_file.h"
#include "server/security/server_security_cache_timed.h"
#include "server/security/server_security_detector.h"

using namespace ServerSecurity;

namespace {

// Fills the security cache and a hash map with the same million rights, checks that their totals
// agree, and only then times both over one shared list of keys; path classification and slasher
// are timed the same way over one list of paths. A single generator with a fixed seed feeds the
// rights, the keys and the paths in that order, so an extra draw anywhere changes all the data
// after it. Each timed lambda returns a sum that seconds adds to a running total, and the elapsed
// time goes into a Spread, which printRate turns into rates.
typedef std::chrono::steady_clock Clock;

constexpr int Resources = 100000;
constexpr int Connections = 1000;
constexpr int LookUps = 1000000;
constexpr int Paths = 1000000;

struct Lcg {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves 31 bits, so a value cast to int is never negative, and the indexes
        // taken from it by remainder stay in range.
        return static_cast<uint32_t>(state >> 33);
    }
};

// digits is a minimum width: hex(255, 8) gives "000000ff", while a longer value keeps all its
// digits. A 64-bit value needs at most 16, well within the buffer.
std::string hex(uint64_t value, int digits) {
    char text[32];
    snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

struct Key {
    Resource resource;
    std::string userId;
    bool operator==(const Key& other) const {
        return resource.name == other.resource.name && resource.type == other.resource.type && userId == other.userId;
    }
};

struct KeyHash {
    // Hashes the same three fields that operator== compares, so equal keys land in the same
    // bucket. Multiplying only the user's hash keeps the mix from being symmetric in name and
    // user.
    size_t operator()(const Key& k) const {
        const size_t h = std::hash<std::string>()(k.resource.name);
        return (h ^ (std::hash<std::string>()(k.userId) * 0x9e3779b97f4a7c15ull)) +
               static_cast<size_t>(k.resource.type);
    }
};

// The std::function call is paid once a round, not once an item, so it hardly touches the rates.
double seconds(const std::function<long()>& run, long& check) {
    const Clock::time_point start = Clock::now();
    check += run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Holds one time in seconds per round. All three figures need at least one entry, which main
// ensures by refusing rounds below 1. With an even count median takes the upper middle one, such
// as the third of four.
struct Spread {
    std::vector<double> times;
    double min() const { return *std::min_element(times.begin(), times.end()); }
    double median() const {
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double max() const { return *std::max_element(times.begin(), times.end()); }
};

void printRate(const char* what, const Spread& s, double items, const char* unit) {
    // Time and rate run opposite ways: the longest round gives the min rate and the shortest the
    // max.
    printf("%-34s %10.2f M%s/s median  (min %.2f, max %.2f)\n", what, items / s.median() / 1e6, unit,
           items / s.max() / 1e6, items / s.min() / 1e6);
}

// Paths of every kind a client opens, in a mix of spellings.
std::vector<std::string> makePaths(Lcg& random) {
    std::vector<std::string> paths;
    paths.reserve(Paths);
    for (int i = 0; i < Paths; ++i) {
        const uint32_t r = random.next();
        const std::string module = "m" + hex(r % Resources, 8) + ".mod";
        std::string path;
        // Resources and Connections are both multiples of 8, so the kind of path also fixes which
        // names it can get. For r = 100011 the case is 3 and the user number 11, giving
        // "u000000000000000b"; case 3 only ever sees the 125 user numbers that leave 3 when
        // divided by 8.
        switch (r % 8) {
        case 0: path = "/v6data/" + module + "/module.ix"; break;
        case 1: path = "/v6data/" + module + "/o" + hex(r, 8) + ".dt"; break;
        case 2: path = "/v6data/" + module + "/" + "m" + hex(r >> 3, 4) + ".mod/lock.lck"; break;
        case 3: path = "/v6data/users/u" + hex(r % Connections, 16) + ".dt"; break;
        case 4: path = "/v6data/users/userlist.dt"; break;
        case 5: path = "/v6data/config.dt"; break;
        // Backslashes, a doubled slash, a "." step and no leading slash give the normalising step
        // something to change.
        case 6: path = "v6data\\projects//p" + hex(r, 8) + "/./data.dt"; break;
        default: path = "/v6data/users/u" + hex(r % Connections, 16) + ".dt.lock.lck"; break;
        }
        paths.push_back(path);
    }
    return paths;
}

// The classification of one file check: normalised, Reads of module files
// let through, then the investigations in their order.
bool classify(const ServerSecurityDetector& d, std::string path, Resource& resource) {
    // path is a by-value copy because normalising rewrites it; the shared list must stay as it was
    // for later rounds. A path that fails here counts as not protected.
    if (!normaliseClientPath(path)) return false;
    if (d.isModuleIndexFile(path) || d.isModuleDtFile(path)) return false;
    // The chain stops at the first investigation that matches, so later ones cost nothing for that
    // path.
    return d.investigateRegularFileOpen(path, "FileOpen", resource) || d.investigateConfigFileOpen(path, resource) ||
           d.investigateUserGroupListFileOpen(path, resource) || d.investigateUserFileOpen(path, resource) ||
           d.investigateUserModLock(path, resource);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which then ends in the usage message.
    const int rounds = argc > 1 ? atoi(argv[1]) : 9;
    if (rounds <= 0) {
        fprintf(stderr, "usage: bench_security_cache [rounds]\n");
        return 2;
    }
    Lcg random;

    // Every resource has the rights of the users of ten connections.
    ServerSecurityCacheTimed cache(30);
    std::unordered_map<Key, int, KeyHash> reference;
    std::vector<std::string> users;
    for (int c = 0; c < Connections; ++c) users.push_back(hex(0xa000000000000000ull + c * 7919ull, 16));
    for (int r = 0; r < Resources; ++r) {
        const Resource resource(hex(r, 8), r % 3 == 0 ? LOCK : NODE);
        for (int u = 0; u < 10; ++u) {
            // The ten users of a resource are distinct, since u * 101 runs from 0 to 909 and stays
            // below Connections. For r = 1 and u = 9 the index is 37 + 909 = 946.
            const std::string& user = users[(r * 37 + u * 101) % Connections];
            // Rights lie between 0 and 31, so -1 is free to mark a miss in both look-ups.
            const int rights = static_cast<int>(random.next() % 32);
            cache.addUserRights(resource, user, rights);
            reference[Key{resource, user}] = rights;
        }
    }
    std::vector<Key> keys;
    keys.reserve(LookUps);
    for (int i = 0; i < LookUps; ++i) {
        const int r = static_cast<int>(random.next() % Resources);
        const int u = static_cast<int>(random.next() % (i % 4 == 0 ? Connections : 10));
        // Three keys in four repeat the formula of the filling loop and so must hit; the name and
        // type have to be built as they were there too. Every fourth key draws from all 1000
        // users, of whom ten have rights, so about one in a hundred of those hits as well.
        const std::string& user = i % 4 == 0 ? users[u] : users[(r * 37 + u * 101) % Connections];
        keys.push_back(Key{Resource(hex(r, 8), r % 3 == 0 ? LOCK : NODE), user});
    }

    auto referenceRound = [&] {
        long sum = 0;
        for (const Key& k : keys) {
            auto hit = reference.find(k);
            sum += hit == reference.end() ? -1 : hit->second;
        }
        return sum;
    };
    auto cacheRound = [&] {
        long sum = 0;
        for (const Key& k : keys) {
            // Reset for every key, so that a miss adds -1 as in referenceRound and not the rights
            // of the key before.
            int rights = -1;
            cache.getUserRights(k.resource, k.userId, rights);
            sum += rights;
        }
        return sum;
    };
    // This untimed pass also walks both structures once before the first measured round.
    if (referenceRound() != cacheRound()) {
        fprintf(stderr, "the two look-ups disagree\n");
        return 1;
    }
    long check = 0;
    Spread ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        theirs.times.push_back(seconds(referenceRound, check));
        ours.times.push_back(seconds(cacheRound, check));
    }
    printf("rights look-ups: %d resources, %d connections, %d users a resource, %d look-ups a round (3 in 4 hit), "
           "%d rounds\n",
           Resources, Connections, 10, LookUps, rounds);
    printRate("std::unordered_map find", theirs, LookUps, "look-ups");
    printRate("security cache getUserRights", ours, LookUps, "look-ups");
    printf("%-34s %10.2f times the unordered_map's time (median)\n", "ratio", ours.median() / theirs.median());

    const std::vector<std::string> paths = makePaths(random);
    const ServerSecurityDetector detector;
    Spread slashed, classified;
    long found = 0;
    for (int round = 0; round < rounds; ++round) {
        slashed.times.push_back(seconds(
            [&] {
                long sum = 0;
                for (const std::string& p : paths) {
                    // The copy is timed on purpose or not at both sides alike: classify takes its
                    // path by value and copies it too.
                    std::string copy = p;
                    slasher(copy);
                    sum += static_cast<long>(copy.size());
                }
                return sum;
            },
            check));
        classified.times.push_back(seconds(
            [&] {
                long sum = 0;
                for (const std::string& p : paths) {
                    Resource resource;
                    sum += classify(detector, p, resource) ? 1 : 0;
                }
                return sum;
            },
            found));
    }
    // found adds up over all rounds, so the division brings it back to the count of one pass.
    printf("\npath classification: %d paths a round, %ld of them protected, %d rounds\n", Paths, found / rounds,
           rounds);
    printRate("slasher alone (file layer)", slashed, Paths, "paths");
    printRate("normalise and classify", classified, Paths, "paths");
    // A ratio above 1 means that classification takes longer than slasher alone.
    printf("%-34s %10.2f times slasher's time (median)\n", "ratio", classified.median() / slashed.median());
    if (check == 42) fprintf(stderr, " ");  // keeps the rounds from being dropped
    return 0;
}
