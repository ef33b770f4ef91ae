// Fuzzes the token-stream reader. The first input byte picks the source: the
// rest read as a memory stream, as a file through the file layer's text
// mode, or deflated into the body of a compressed file (so the tokenizer
// sees arbitrary tokens behind a valid zlib stream). The second byte seeds
// the sequence of engine and TokenReader calls made on the stream.

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "database/store/dbfile.h"
#include "database/store/token_reader.h"
#include "database/store/token_stream.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/mess.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"
#include "generic/message.h"

namespace {

// Start-up makes one work directory, and its single file is rewritten for each input that is read
// as a file. Every input opens a token stream, lets drive make a repeatable series of calls on it,
// and closes it again. The engine functions and TokenReader share the current stream, so no handle
// is passed between the functions here. Results are freed or dropped, not compared.
std::string workDir;
std::string workFile;

// The file goes first because rmdir removes only an empty directory. Failures are ignored, as an
// input may never have written the file.
void removeWorkDir() {
    unlink(workFile.c_str());
    rmdir(workDir.c_str());
}

const char* const names[] = {"Record", "Id", "Name", ">", "", "A", "B", "Value"};
constexpr size_t nameCount = sizeof names / sizeof names[0];

// A linear congruential generator, so the same seed byte repeats the same calls. The result lies
// in 0 to bound - 1, and bound must not be 0. Seed 1 gives state 1103527590, whose upper half is
// 16838, so next(8) returns 6.
struct Choice {
    uint32_t state;
    uint32_t next(uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    }
};

bool writeFile(const std::string& bytes) {
    OrvexdProtocol::DBFILE* file = nullptr;
    if (OrvexdProtocol::db_sys_file_open(workFile.c_str(), SWrite, &file) != nullptr) return false;
    int done = 0;
    if (!bytes.empty()) OrvexdProtocol::db_fwrite(file, static_cast<int>(bytes.size()), bytes.data(), &done);
    return OrvexdProtocol::db_fclose(file) == nullptr;
}

std::string deflated(const uint8_t* data, size_t size) {
    // The length goes in as the room available and comes back as the bytes used. compressBound
    // covers the worst case, so incompressible input still fits.
    uLongf length = compressBound(size);
    std::vector<Bytef> out(length);
    if (compress2(out.data(), &length, data, size, 1) != Z_OK) return std::string();
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

// A Message from a refused read is dropped, and drive carries on with the same stream. An
// exception of another type leaves this function and ends the run.
void readerCalls(Choice& choice) {
    TokenReader reader;  // the current stream
    const char* name = names[choice.next(nameCount)];
    try {
        switch (choice.next(6)) {
        case 0: reader.expectInteger(name); break;
        case 1: reader.expectString(name); break;
        case 2: free(reader.expectText(name)); break;
        case 3: {
            TokenReader::Helper scope(reader, name);
            reader.readString();
            break;
        }
        case 4: free(reader.readText()); break;
        default: reader.readBool(); break;
        }
    } catch (const Message&) {}
}

void drive(Choice& choice) {
    // The cap ends the loop even when the calls no longer consume input.
    for (int step = 0; step < 400; ++step) {
        // At the end of input each step stops with a chance of about one in four, so some calls
        // are also made past the end.
        if (got_eof() && choice.next(4) == 0) break;
        const char* name = names[choice.next(nameCount)];
        switch (choice.next(14)) {
        case 0: is_token(name); break;
        case 1: get_token(name); break;
        case 2:
        case 3: skip_token(); break;
        case 4: get_integer(); break;
        case 5: get_real(); break;
        case 6: Str_Delete_Ex(nullptr, get_string_ctx(nullptr)); break;
        case 7: free(get_string_no_string_table()); break;
        case 8: {
            // The length is taken from the stream itself, so get_text meets whatever number the
            // input holds.
            int length = get_integer();
            free(get_text(&length));
            break;
        }
        case 9: Str_Delete_Ex(nullptr, read_line()); break;
        case 10:
            token_getc();
            token_peekc();
            break;
        case 11: {
            // A nested stream must leave this one as it was.
            std::string inner = "TXTDATA h\n<N <1> >";
            db_ftoken_init(nullptr, nullptr, "inner", &inner, nullptr, 1, 1);
            get_token("N");
            get_integer();
            token_close();
            break;
        }
        // Values 12 and 13 land here, which gives TokenReader two of the fourteen choices.
        default: readerCalls(choice); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Parse-error reports and assertions are expected here; keep them out
    // of the fuzzer's output.
    errorLogFile = "/dev/null";
    Debug::Logger::getLogger().start("/dev/null", 0);
    char pattern[] = "/tmp/token_reader_fuzz_XXXXXX";
    // mkdtemp writes the final name into its argument, hence the local array instead of a literal.
    if (mkdtemp(pattern) == nullptr) abort();
    workDir = pattern;
    workFile = workDir + "/stream.dt";
    atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 3;
    Choice choice{data[1]};
    const uint8_t* body = data + 2;
    const size_t bodySize = size - 2;

    if (mode == 0) {
        std::string buffer(reinterpret_cast<const char*>(body), bodySize);
        // The stream gets the address of buffer, which stays in scope until after token_close.
        db_ftoken_init(nullptr, nullptr, "Memory buffer", &buffer, nullptr, 1, 1);
        drive(choice);
        token_close();
        return 0;
    }
    std::string bytes =
        mode == 1 ? std::string(reinterpret_cast<const char*>(body), bodySize) : "BINDATA " + deflated(body, bodySize);
    if (!writeFile(bytes)) return 0;
    OrvexdProtocol::DBFILE* file = nullptr;
    if (OrvexdProtocol::db_sys_file_open(workFile.c_str(), SRead, &file) != nullptr) return 0;
    db_ftoken_init(nullptr, nullptr, workFile.c_str(), file, 1, 0);
    drive(choice);
    token_close();
    return 0;
}
