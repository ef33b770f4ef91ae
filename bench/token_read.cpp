// Reads a compressed token file of about 10 MB through TokenReader (file
// layer text mode, inflation, tokenizer and value readers) and prints its
// rate beside zlib's own inflate rate on the same compressed bytes.
// Usage: bench_token_read [megabytes on disk, default 10] [rounds, default 15]

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/store/token_reader.h"
#include "database/store/token_stream.h"
#include "database/store/token_writer.h"
#include "support/temp_dir.h"

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Deterministic values, varied enough that zlib has real work to do.
struct Lcg {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
};

void writeFile(const std::string& path, long records) {
    TokenWriter writer(path.c_str(), true);
    Lcg random;
    char name[64];
    for (long i = 0; i < records; ++i) {
        TokenWriter::Helper record(writer, "Record");
        writer.writeIntegerLn("Id", static_cast<int>(i));
        snprintf(name, sizeof name, "item-%08x-%u", random.next(), random.next() % 1000);
        writer.writeStringLn("Name", name);
        writer.writeIntegerLn("Value", static_cast<int>(random.next()));
        writer.writeRealLn("Ratio", static_cast<float>(random.next() % 100000) / 7.0f);
    }
    if (const char* error = writer.close()) {
        fprintf(stderr, "writing %s failed: %s\n", path.c_str(), error);
        exit(1);
    }
}

long readFile(const std::string& path) {
    TokenReader reader(path.c_str(), true);
    if (reader.getErrorStatus() != nullptr) {
        fprintf(stderr, "opening %s failed: %s\n", path.c_str(), reader.getErrorStatus());
        exit(1);
    }
    long records = 0;
    long long check = 0;
    while (reader.is("Record")) {
        TokenReader::Helper record(reader, "Record");
        check += reader.expectInteger("Id");
        check += static_cast<long long>(reader.expectString("Name").size());
        check += reader.expectInteger("Value");
        reader.expect("Ratio");
        check += static_cast<long long>(get_real());
        reader.expectEndToken();
        ++records;
    }
    if (const char* error = reader.close()) {
        fprintf(stderr, "reading %s failed: %s\n", path.c_str(), error);
        exit(1);
    }
    if (check == 42) fprintf(stderr, " ");  // keeps the reads from being dropped
    return records;
}

std::string readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes as the file layer's text mode gives them back.
std::string decodeText(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x01' && i + 1 < raw.size() && (raw[i + 1] == '\x01' || raw[i + 1] == '\x02')) {
            out += raw[++i] == '\x02' ? '\x1a' : '\x01';
        } else if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out += '\n';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// zlib alone: inflates the stream after the 8-byte magic; answers the
// number of bytes it produced.
size_t inflateAll(const std::string& stream) {
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK) exit(1);
    static std::vector<unsigned char> out(64 * 1024);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + 8));
    zs.avail_in = static_cast<uInt>(stream.size() - 8);
    size_t produced = 0;
    int result = Z_OK;
    while (result == Z_OK) {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        result = inflate(&zs, Z_NO_FLUSH);
        produced += out.size() - zs.avail_out;
    }
    inflateEnd(&zs);
    if (result != Z_STREAM_END) {
        fprintf(stderr, "inflate failed: %d\n", result);
        exit(1);
    }
    return produced;
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? atof(argv[1]) : 10.0;
    const int rounds = argc > 2 ? atoi(argv[2]) : 15;
    if (megabytes <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: bench_token_read [megabytes on disk] [rounds]\n");
        return 2;
    }
    orvextest::TempDir dir("bench_token_read");
    if (dir.path().empty()) return 1;
    const std::string path = dir / "records.dt";

    // Size the file: a trial run gives the bytes per record on disk.
    const long trial = 20000;
    writeFile(path, trial);
    const double perRecord = static_cast<double>(std::filesystem::file_size(path)) / trial;
    const long records = static_cast<long>(megabytes * 1024 * 1024 / perRecord);
    writeFile(path, records);

    // zlib gets the very bytes the reader inflates, already in memory.
    const std::string stream = decodeText(readRaw(path));
    const size_t onDisk = std::filesystem::file_size(path);
    const size_t inflated = inflateAll(stream);
    if (readFile(path) != records) {  // also warms the page cache
        fprintf(stderr, "record count differs\n");
        return 1;
    }

    // Rounds alternate the two, so a busy moment of the machine costs both;
    // the best time of each is the one least disturbed.
    double bestZlib = 1e9;
    double bestTokens = 1e9;
    for (int run = 0; run < rounds; ++run) {
        Clock::time_point start = Clock::now();
        if (inflateAll(stream) != inflated) return 1;
        double z = secondsSince(start);
        if (z < bestZlib) bestZlib = z;

        start = Clock::now();
        if (readFile(path) != records) {
            fprintf(stderr, "record count differs\n");
            return 1;
        }
        double t = secondsSince(start);
        if (t < bestTokens) bestTokens = t;
    }

    const double mb = static_cast<double>(inflated) / (1024.0 * 1024.0);
    printf("token file: %.1f MB on disk, %.1f MB of tokens, %ld records; best of %d rounds\n",
           static_cast<double>(onDisk) / (1024.0 * 1024.0), mb, records, rounds);
    printf("zlib inflate:        %8.1f MB/s of tokens (%.3f s)\n", mb / bestZlib, bestZlib);
    printf("TokenReader read:    %8.1f MB/s of tokens (%.3f s), %.0f%% of zlib's rate\n", mb / bestTokens, bestTokens,
           100.0 * bestZlib / bestTokens);
    return 0;
}
