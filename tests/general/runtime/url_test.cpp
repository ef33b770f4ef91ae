/*
 * Runs the URL helpers over small tables of literal addresses and compares the text they return or
 * change in place. The cases hang together: splitUrlFromDomain draws the line between head and
 * rest, and the normalizing and comparing tests expect case to be ignored in the head but kept
 * after it. Several rows pin edge cases such as an empty string or a host with nothing after it.
 */
#include "general/runtime/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Url, SplitsAtTheFirstSlashOrColonAfterTheHost) {
    struct Case {
        const char* url;
        const char* head;
        const char* rest;
    } cases[] = {
        {"HTTP://Host.Example.COM:8080/Path/To?q=A", "HTTP://Host.Example.COM", ":8080/Path/To?q=A"},
        {"orvex://db1/?version=2", "orvex://db1", "/?version=2"},
        {"mailto:someone", "mailto", ":someone"},  // no "//": split from the start
        {"http://host", "http://host", ""},
        {"", "", ""},
        {"//host/x", "//host", "/x"},
    };
    for (const Case& c : cases) {
        // Both outputs start with old text, so the rows that expect an empty head or rest fail if
        // the helper returns without assigning them.
        std::string head = "old", rest = "old";
        splitUrlFromDomain(c.url, head, rest);
        EXPECT_EQ(c.head, head) << c.url;
        EXPECT_EQ(c.rest, rest) << c.url;
    }
}

TEST(Url, DomainNeedsACharacterAfterTheHost) {
    struct Case {
        const char* url;
        const char* domain;
    } cases[] = {
        {"http://Host.Example:80/a", "Host.Example"},
        {"http://Host.Example/a", "Host.Example"},
        {"http://Host.Example", ""},
        {"Host.Example/a", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.domain, URL::getDomain(c.url)) << c.url;
}

TEST(Url, HostNameLowerCasedInPlace) {
    struct Case {
        const char* url;
        const char* lowered;
    } cases[] = {
        {"HTTP://Host.EXAMPLE:80/Path", "HTTP://host.example:80/Path"},
        {"http://HOST", "http://HOST"},  // no domain: unchanged
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string url = c.url;
        URL::convertHostNameToLowerCase(url);
        EXPECT_EQ(c.lowered, url);
    }
}

TEST(Url, NormalizeLowersSchemeAndHostOnly) {
    EXPECT_EQ("http://host.example:8080/Path/File?Q=X",
              URL::normalizeDomainAndScheme("HTTP://Host.Example:8080/Path/File?Q=X"));
    EXPECT_EQ("http://host", URL::normalizeDomainAndScheme("HTTP://HOST"));
    EXPECT_EQ("", URL::normalizeDomainAndScheme(""));
}

TEST(Url, CompareIgnoresCaseOfHeadOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"HTTP://Host.Example:8080/Path", "http://host.example:8080/Path", true},
        {"http://host:8080/Path", "http://host:8080/path", false},
        {"http://host/a", "http://host/a/", false},
        {"http://host", "http://HOST", true},
        {"http://host1/a", "http://host2/a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.equal, URL::compareUrls(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(Url, FullPathEndsBeforeQueryOrFragment) {
    EXPECT_EQ("http://h/p", URL::getFullPath("http://h/p?x=1#f"));
    // Whichever mark comes first ends the path, so a question mark inside the fragment plays no
    // part.
    EXPECT_EQ("http://h/p", URL::getFullPath("http://h/p#f?x"));
    EXPECT_EQ("http://h/p", URL::getFullPath("http://h/p"));
}

TEST(Url, NamespaceAndPredicateSplitAtTheLastHashOrSlash) {
    struct Case {
        const char* url;
        bool ok;
        const char* ns;
        const char* predicate;
    } cases[] = {
        {"http://purl.example/terms#title", true, "http://purl.example/terms#", "title"},
        {"http://purl.example/terms/title", true, "http://purl.example/terms/", "title"},
        {"http://purl.example/terms/", false, "untouched", "untouched"},
        {"http://purl.example/terms#", false, "untouched", "untouched"},
        {"plainword", false, "untouched", "untouched"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refusal, as when nothing follows the last slash, leaves
        // both outputs unwritten; on success the separator stays with the namespace.
        std::string ns = "untouched", predicate = "untouched";
        EXPECT_EQ(c.ok, URL::getNamespaceAndPredicate(c.url, ns, predicate)) << c.url;
        EXPECT_EQ(c.ns, ns) << c.url;
        EXPECT_EQ(c.predicate, predicate) << c.url;
    }
}

}  // namespace
