// Notification texts in tests: the "DcnMessages" list a client sends with a
// commit, written as a token stream, and the time stamps of a received
// notification masked for an exact comparison.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvextest {

// One list item: its kind ("DcnContainer", "DcnModuleSave") and its string
// tokens in order.
struct DcnItem {
    const char* kind;
    std::vector<std::pair<const char*, std::string>> tokens;
};

std::string dcnList(const std::vector<DcnItem>& items, const char* listName = "DcnMessages");

// The text with every kpzTimestamp="N" written kpzTimestamp="T"; outside
// counts the Ns not within [from, to] (increments may straddle a second).
std::string stampsMasked(std::string body, long from, long to, int& outside);

}  // namespace orvextest
