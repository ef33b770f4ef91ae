// URL helpers of the directory registration: split a URL into its scheme and
// host part and the rest, lower-case the host, compare URLs (host part without
// regard to case, the rest byte for byte). Stateless.
#pragma once

#include <string>

namespace URL {

// The URL up to, not including, the first "?" or "#"; all of it when neither.
std::string getFullPath(const std::string& url);

// The text between the first "//" and the next "/" or ":" after it; empty
// when there is no "//" or nothing of the two follows it.
std::string getDomain(const std::string& url);

// Lower-cases (ASCII) the first occurrence of the domain in the URL, in place.
void convertHostNameToLowerCase(std::string& url);

// The scheme and host part lower-cased, the rest (port, path, query) unchanged.
std::string normalizeDomainAndScheme(const std::string& url);

// Equal scheme and host parts ignoring case and equal rests byte for byte.
bool compareUrls(const std::string& a, const std::string& b);

// Splits at the last "#" or "/": namespace up to and including it, predicate
// after it. False (outputs untouched) when there is none or it ends the URL.
bool getNamespaceAndPredicate(const std::string& url, std::string& nameSpace, std::string& predicate);

}  // namespace URL

// head: the URL before the first "/" or ":" at or after the end of its first
// "//" (from the start when there is none); rest: from there on. With no such
// character, head is the whole URL and rest is empty.
void splitUrlFromDomain(const std::string& url, std::string& head, std::string& rest);
