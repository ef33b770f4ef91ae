/*
 * Builds the token stream of a client's notification list, and makes received notifications
 * comparable by replacing the time stamps that vary between runs.
 */
#include "support/notification_text.h"

#include <cstdlib>

#include "database/store/token_writer.h"

namespace orvextest {

std::string dcnList(const std::vector<DcnItem>& items, const char* listName) {
    std::string stream;
    {
        TokenWriter w(stream, nullptr);
        w.writeLn(listName);
        for (const DcnItem& item : items) {
            w.writeLn(item.kind);
            for (const auto& t : item.tokens) w.writeStringLn(t.first, t.second);
            w.writeEndToken();
        }
        // Closes the list itself; an empty list is just its name and this token.
        w.writeEndToken();
    }
    return stream;
}

std::string stampsMasked(std::string body, long from, long to, int& outside) {
    const std::string key = "kpzTimestamp=\"";
    outside = 0;
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const size_t digits = at + key.size(), end = body.find('"', digits);
        const long value = std::atol(body.substr(digits, end - digits).c_str());
        if (value < from || value > to) ++outside;
        // With from 100 and to 101, a stamp of 102 adds one to outside and becomes T like the
        // others.
        body.replace(digits, end - digits, "T");
    }
    return body;
}

}  // namespace orvextest
