/*
 * Cuts URL text at a few delimiter characters, without parsing or checking it. splitUrlFromDomain
 * makes the cut that normalizeDomainAndScheme and compareUrls build on: they disregard case in the
 * head and leave the rest alone. A colon after the host ends the head, so a port belongs to the
 * rest. convertHostNameToLowerCase instead relies on getDomain and changes its argument in place.
 */
#include "general/runtime/url.h"

#include <utility>

#include "general/runtime/str.h"

namespace URL {

std::string getFullPath(const std::string& url) {
    size_t end = url.find_first_of("?#");
    return end == std::string::npos ? url : url.substr(0, end);
}

std::string getDomain(const std::string& url) {
    size_t slashes = url.find("//");
    if (slashes == std::string::npos) return std::string();
    size_t start = slashes + 2;
    size_t end = url.find_first_of("/:", start);
    if (end == std::string::npos) return std::string();
    return url.substr(start, end - start);
}

void convertHostNameToLowerCase(std::string& url) {
    if (url.empty()) return;
    std::string domain = getDomain(url);
    if (domain.empty()) return;
    size_t at = url.find(domain);
    for (size_t i = at; i < at + domain.size(); ++i) {
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
    }
}

std::string normalizeDomainAndScheme(const std::string& url) {
    std::string head, rest;
    splitUrlFromDomain(url, head, rest);
    if (!head.empty()) Str_LowerCase(&head[0]);
    return head + rest;
}

bool compareUrls(const std::string& a, const std::string& b) {
    std::string headA, restA, headB, restB;
    splitUrlFromDomain(a, headA, restA);
    splitUrlFromDomain(b, headB, restB);
    return cistrcmp(headA.c_str(), headB.c_str()) == 0 && restA == restB;
}

bool getNamespaceAndPredicate(const std::string& url, std::string& nameSpace, std::string& predicate) {
    size_t at = url.find_last_of("#/");
    // A URL that ends in the delimiter would give an empty predicate, so it is refused before
    // either output is written.
    if (at == std::string::npos || at + 1 == url.size()) return false;
    nameSpace = url.substr(0, at + 1);
    predicate = url.substr(at + 1);
    return true;
}

}  // namespace URL

void splitUrlFromDomain(const std::string& url, std::string& head, std::string& rest) {
    size_t slashes = url.find("//");
    size_t from = slashes == std::string::npos ? 0 : slashes + 2;
    size_t split = url.find_first_of("/:", from);
    // Built apart first: head or rest may be the url itself.
    std::string first = split == std::string::npos ? url : url.substr(0, split);
    std::string second = split == std::string::npos ? std::string() : url.substr(split);
    head = std::move(first);
    rest = std::move(second);
}
