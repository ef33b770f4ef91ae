// Security messages: ids, parameters, the order that recognises a repeated
// request, and the wire text written and read back byte for byte; received
// texts that are malformed or hostile are refused without harm.
#include "server/security/server_security_message.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/XMLException.hpp>

#include "security_test_support.h"

namespace {

using ServerSecurity::ServerSecurityMessage;
using Params = std::map<std::string, std::vector<std::string>>;

// Follows security messages from creation to wire text and back. A message takes an id from a
// shared counter and keeps its parameters as lists of values sorted by name; serialize turns them
// into a header, a colon and an XML document. A received text gets a local id of its own in front
// of the one the sender gave. Several tests set the shared counter first, since the expected texts
// contain ids. The log is taken after the calls and compared as well, because refusals are
// reported there.
class SecurityMessage : public securitytest::LoggedTest {};

const char IntegerLine[] = "Message paramater couldn't be converted to an integer value.";
const char ConversionLine[] = "CMS Message couldn't be converted to a ServerSecurity message.";

// The caller owns the result, and null means that the text was refused. The length is passed
// along, so bytes after a NUL are read too.
std::unique_ptr<ServerSecurityMessage> read(const std::string& text) {
    return std::unique_ptr<ServerSecurityMessage>(
        ServerSecurity::readReceivedMessage(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The value goes in as it is, so callers must pass text that is already escaped.
std::string param(const std::string& name, const std::string& value) {
    return "  <Param name=\"" + name + "\" type=\"string\" value=\"" + value + "\"/>\n\n";
}

std::string command(const std::string& params) { return "\n<Command>\n\n" + params + "</Command>\n"; }

// The parameters of a received message without the local id in front.
Params sent(const ServerSecurityMessage& message) {
    Params params = message.getParams();
    std::vector<std::string>& ids = params["id"];
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(std::to_string(message.getId()), ids.front());
    ids.erase(ids.begin());
    if (ids.empty()) params.erase("id");
    return params;
}

TEST_F(SecurityMessage, IdsComeFromOneCounterThatWraps) {
    ServerSecurityMessage::nextId = 0;
    ServerSecurityMessage first(ServerSecurity::MT_SIGN_NRD_USERS_REQUEST);
    EXPECT_EQ(0, first.getId());
    EXPECT_EQ((Params{{"id", {"0"}}}), first.getParams());

    // The largest int is still handed out as an id. The counter then goes on at 0 instead of
    // overflowing, and after the second message it stands at 1.
    ServerSecurityMessage::nextId = INT_MAX;
    ServerSecurityMessage last;
    ServerSecurityMessage wrapped;
    EXPECT_EQ(INT_MAX, last.getId());
    EXPECT_EQ(ServerSecurity::MT_UNKNOWN, last.getName());
    EXPECT_EQ(0, wrapped.getId());
    ServerSecurityMessage::updateNextId();
    // updateNextId uses up a number without creating a message, which moves the counter from 1 to
    // 2.
    EXPECT_EQ(2, ServerSecurityMessage::nextId.load());

    // A copy keeps the id; it takes none.
    ServerSecurityMessage copy(wrapped);
    EXPECT_EQ(0, copy.getId());
    EXPECT_EQ(2, ServerSecurityMessage::nextId.load());
}

TEST_F(SecurityMessage, ValuesOfOneNameKeepTheirOrder) {
    ServerSecurityMessage m("X");
    m.addParam("p", "x");
    m.addParam("p", "y");
    std::string value;
    ASSERT_TRUE(m.getParamValue("p", value));
    // A name with several values yields the first one, which is why the local id in front is the
    // one found for a received message.
    EXPECT_EQ("x", value);
    value = "kept";
    EXPECT_FALSE(m.getParamValue("q", value));
    EXPECT_EQ("kept", value);
    const std::string text = m.serialize();
    // The id is asked from the message because this test does not set the counter.
    EXPECT_EQ("X:" + command(param("id", std::to_string(m.getId())) + param("p", "x") + param("p", "y")), text);
    EXPECT_TRUE(takeLog().empty());
}

// Leading blanks, a plus sign and text after the digits are accepted, so "12abc" reads as 12. No
// digits, or a number beyond the range of int such as 12345678901, is a failure.
TEST_F(SecurityMessage, IntegerValuesReadAsStreamExtractionDoes) {
    struct Case {
        const char* text;  // null: the parameter is missing
        bool ok;
        int value;
    } cases[] = {
        {"-7", true, -7},  {" 12", true, 12}, {"12abc", true, 12},       {"+5", true, 5}, {"2147483647", true, INT_MAX},
        {"abc", false, 0}, {"", false, 0},    {"12345678901", false, 0}, {"-", false, 0}, {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        ServerSecurityMessage m;
        if (c.text) m.addParam("n", c.text);
        // A failed stream extraction can store 0 or a limit in its target. The value 99 must
        // survive, so the getter may not read straight into the caller's variable.
        int value = 99;
        EXPECT_EQ(c.ok, m.getParamValueInt("n", value)) << (c.text ? c.text : "(missing)");
        EXPECT_EQ(c.ok ? c.value : 99, value) << (c.text ? c.text : "(missing)");
        const std::vector<std::string> log = takeLog();
        // A missing parameter logs the same line as an unreadable one, and a success logs nothing.
        EXPECT_EQ(c.ok ? std::vector<std::string>{} : std::vector<std::string>{IntegerLine}, log);
    }
}

TEST_F(SecurityMessage, LooseOrderIgnoresIdsAndDirectoryTime) {
    // Each message made here takes a new id, so any two of them differ in id, and the comparison
    // has to look past that.
    auto make = [](const std::string& name, const Params& params) {
        ServerSecurityMessage m(name);
        for (const auto& p : params)
            for (const std::string& v : p.second) m.addParam(p.first, v);
        return m;
    };
    const Params access = {{"type", {"FileOpen"}}, {"resource", {"00ff"}}, {"userId", {"u1"}}};
    Params accessLater = access;
    accessLater["lastDirUpdateTime"] = {"1700000000"};
    Params accessMore = access;
    accessMore["zz"] = {"1"};
    Params accessOtherUser = access;
    accessOtherUser["userId"] = {"u2"};
    Params twoValues = access;
    twoValues["userId"].push_back("x");

    // Neither message coming first means that the two count as equal. "zz" makes the second
    // message longer, u1 sorts before u2, and the list {"u1"} sorts before {"u1", "x"}. The name
    // is compared before the parameters, so AccessCheckRequest comes first although its u2 is the
    // larger value.
    struct Case {
        const char* what;
        ServerSecurityMessage a, b;
        bool aFirst, bFirst;
    } cases[] = {
        {"ids and time differ", make("AccessCheckRequest", access), make("AccessCheckRequest", accessLater), false,
         false},
        {"extra parameter orders last", make("AccessCheckRequest", access), make("AccessCheckRequest", accessMore),
         true, false},
        {"value decides", make("AccessCheckRequest", access), make("AccessCheckRequest", accessOtherUser), true, false},
        {"shorter value list first", make("AccessCheckRequest", access), make("AccessCheckRequest", twoValues), true,
         false},
        {"name decides before parameters", make("AccessCheckRequest", accessOtherUser),
         make("IdentifyUserRequest", access), true, false},
        {"upper case sorts first", make("Zeta", {}), make("alpha", {}), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.aFirst, c.a.looseCompare(c.b)) << c.what;
        EXPECT_EQ(c.bFirst, c.b.looseCompare(c.a)) << c.what;
        // A message never comes before itself. Sorted containers require this of their ordering.
        EXPECT_FALSE(c.a.looseCompare(c.a)) << c.what;
    }
}

TEST_F(SecurityMessage, WireTextsAreWrittenAsTheServiceReadsThem) {
    // The first message below gets 41 and the second 42, the ids written in the expected texts.
    ServerSecurityMessage::nextId = 41;
    ServerSecurityMessage only("SignNrdUsersRequest");
    EXPECT_EQ("SignNrdUsersRequest:" + command(param("id", "41")), only.serialize());

    // Names in byte order whatever order they were added in, upper case
    // first; values escaped as XML requires.
    ServerSecurityMessage m("AccessCheckRequest");
    // Tab, line feed and carriage return become character references, because an XML reader turns
    // the literal characters in an attribute into blanks. The quote, the ampersand and the opening
    // angle bracket are escaped; the closing bracket and the apostrophe may stay.
    m.addParam("userId", "a\"b<c>&d'e\tf\ng\rh");
    m.addParam("b", "");
    // An upper-case T sorts before every lower-case letter, so this parameter is written first,
    // ahead of the id.
    m.addParam("Type", "FileOpen");
    m.addParam("caf\xc3\xa9", "\xe2\x82\xac 100%");
    EXPECT_EQ("AccessCheckRequest:" +
                  command(param("Type", "FileOpen") + param("b", "") + param("caf\xc3\xa9", "\xe2\x82\xac 100%") +
                          param("id", "42") + param("userId", "a&quot;b&lt;c>&amp;d'e&#x9;f&#xA;g&#xD;h")),
              m.serialize());
}

TEST_F(SecurityMessage, ReceivedWireTextsRoundTripByteForByte) {
    // The parameters are already sorted by name and escaped as serialize does it. Otherwise
    // writing them again could not give the same bytes.
    const std::string texts[] = {
        "AccessCheckResponse:" + command(param("id", "7") + param("name", "Module &amp; &lt;A>") +
                                         param("resource", "00ff") + param("responseId", "3") + param("rights", "3") +
                                         param("type", "FileOpen") + param("userId", "u1")),
        "IdentifyUserResponse:" + command(param("id", "8") + param("identified", "0") + param("procConnId", "12") +
                                          param("responseId", "4") + param("type", "IdentifyFromUsernamePass")),
        "SignNrdUsersResponse:" + command(param("id", "9") + param("logMessage", "done: 100% &#xA;ok") +
                                          param("responseId", "5") + param("successful", "1")),
        "RestartServerMessaging:" + command(param("id", "10")),
    };
    for (const std::string& text : texts) {
        std::unique_ptr<ServerSecurityMessage> m = read(text);
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(text.substr(0, text.find(':')), m->getName());
        // Written again, the only change is the local id in front.
        std::string expected = text;
        // The local id goes directly before the sender's line. For a sender's id of 7, the written
        // text has the local id first and then 7, both under the name "id".
        expected.insert(expected.find("  <Param name=\"id\""), param("id", std::to_string(m->getId())));
        EXPECT_EQ(expected, m->serialize());
    }
    std::unique_ptr<ServerSecurityMessage> access = read(texts[0]);
    std::string name;
    ASSERT_TRUE(access->getParamValue("name", name));
    // The getter returns the decoded text; the escapes exist only on the wire.
    EXPECT_EQ("Module & <A>", name);
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SecurityMessage, ReadersAcceptWhatTheRulesAllow) {
    // Only direct children of the root named exactly Param count, and the root itself may have any
    // name. Nested elements, "param" in lower case and text in a CDATA section are skipped. A
    // missing name or value becomes the empty text, and the first colon ends the header, so later
    // colons belong to the document.
    struct Case {
        const char* what;
        std::string text;
        std::string name;
        Params params;  // as sent, without the local id
    } cases[] = {
        {"empty name", ":<Command><Param name=\"a\" value=\"1\"/></Command>", "", {{"a", {"1"}}}},
        {"missing value and name, any type",
         "N:<Command><Param name=\"a\"/><Param value=\"v\" type=\"int\"/></Command>",
         "N",
         {{"a", {""}}, {"", {"v"}}}},
        {"nested and other elements ignored",
         "N:<Root><!-- c --><x><Param name=\"deep\" value=\"1\"/></x>text<param name=\"low\" value=\"1\"/>"
         "<Param name=\"top\" value=\"2\"/><![CDATA[<Param name=\"cdata\"/>]]></Root>",
         "N",
         {{"top", {"2"}}}},
        {"sender's id second", "N:<Command><Param name=\"id\" value=\"5\"/></Command>", "N", {{"id", {"5"}}}},
        {"colon in the document", "N:<Command><Param name=\"a:b\" value=\"x:y\"/></Command>", "N", {{"a:b", {"x:y"}}}},
        {"declared encoding is not followed",
         "N:<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Command><Param name=\"e\" value=\"\xe2\x82\xac\"/>"
         "</Command>",
         "N",
         {{"e", {"\xe2\x82\xac"}}}},
        {"predefined entities are plain text",
         "N:<Command><Param name=\"amp\" value=\"" +
             [] {
                 // The thousand pairs of references decode to two characters each. The built-in
                 // references must not run into a limit meant for declared entities.
                 std::string many;
                 for (int i = 0; i < 1000; ++i) many += "&amp;&#65;";
                 return many;
             }() +
             "\"/></Command>",
         "N",
         {{"amp", {[] {
               std::string many;
               for (int i = 0; i < 1000; ++i) many += "&A";
               return many;
           }()}}}},
        {"name with a NUL byte", std::string("A\0B:<Command/>", 14), std::string("A\0B", 3), {}},
        {"deep nesting",
         "N:" +
             [] {
                 std::string open, close;
                 // Both strings grow in the same step, so 50000 opening tags meet as many closing
                 // ones. A reader that called itself for each level could run out of stack here.
                 for (int i = 0; i < 50000; ++i) open += "<a>", close += "</a>";
                 return open + close;
             }(),
         "N",
         {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ServerSecurityMessage> m = read(c.text);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(c.name, m->getName()) << c.what;
        EXPECT_EQ(c.params, sent(*m)) << c.what;
        std::string id;
        // The local id is present and comes first even when the sender gave another one or none.
        ASSERT_TRUE(m->getParamValue("id", id));
        EXPECT_EQ(std::to_string(m->getId()), id) << c.what;
    }
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SecurityMessage, ATextWithoutColonIsNoMessage) {
    for (const std::string& text : {std::string(), std::string("AccessCheckResponse"), std::string("<Command/>")}) {
        // deserialize is called directly here, so only its own log line is expected and not the
        // additional one that readReceivedMessage writes.
        EXPECT_EQ(nullptr,
                  ServerSecurityMessage::deserialize(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        EXPECT_EQ(std::vector<std::string>{"Invalid message header for ServerSecurity message"}, takeLog());
    }
}

TEST_F(SecurityMessage, MalformedAndHostileDocumentsAreDropped) {
    // Each level repeats the one before eight times: 10 letters become 80, then 640, then 5120. A
    // few more levels would fill memory, so the text must be refused before anything is expanded.
    const std::string laughs = "<!DOCTYPE Command [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>";
    // The rows with a DOCTYPE include one without any entities, since the declaration alone is
    // reason enough to refuse. In the huge attribute the value by itself has maxWireBytes letters,
    // so the whole text is over the limit.
    struct Case {
        const char* what;
        std::string document;
    } cases[] = {
        {"empty document", ""},
        {"blank document", " \n "},
        {"no element", "<!-- nothing -->"},
        {"text only", "just text"},
        {"unclosed root", "<Command><Param name=\"a\" value=\"1\"/>"},
        {"mismatched tags", "<Command></Comand>"},
        {"two roots", "<Command/><Command/>"},
        {"unquoted attribute", "<Command><Param name=a/></Command>"},
        {"undeclared entity", "<Command><Param name=\"a\" value=\"&secret;\"/></Command>"},
        {"bad character reference", "<Command><Param name=\"a\" value=\"&#0;\"/></Command>"},
        {"invalid UTF-8", "<Command><Param name=\"a\" value=\"\xff\xfe\"/></Command>"},
        {"NUL byte", std::string("<Command><Param name=\"a\"\0/></Command>", 34)},
        {"entity expansion", laughs + "<Command><Param name=\"a\" value=\"&d;\"/></Command>"},
        {"external entity",
         "<!DOCTYPE Command [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Command><Param name=\"a\" value=\"&x;\"/>"
         "</Command>"},
        {"external DTD", "<!DOCTYPE Command SYSTEM \"http://127.0.0.1:1/x.dtd\"><Command/>"},
        {"parameter entity", "<!DOCTYPE Command [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><Command/>"},
        {"doctype alone", "<!DOCTYPE Command><Command><Param name=\"a\" value=\"1\"/></Command>"},
        {"huge attribute", "<Command><Param name=\"a\" value=\"" +
                               std::string(ServerSecurityMessage::maxWireBytes, 'x') + "\"/></Command>"},
        {"run of tag openings", std::string(100000, '<')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nullptr, read("AccessCheckResponse:" + c.document)) << c.what;
        const std::vector<std::string> log = takeLog();
        // This has to be an assertion, because the next lines index into the log.
        ASSERT_EQ(2u, log.size()) << c.what;
        // Finding the text at position 0 tests the beginning only; the reason after the colon
        // differs from case to case.
        EXPECT_EQ(0u, log[0].find("XMLException during deserialization of ServerSecurity message: ")) << c.what;
        EXPECT_EQ(ConversionLine, log[1]) << c.what;
    }
}

TEST_F(SecurityMessage, AValueThatIsNotUtf8CannotBeWrittenAndIsNotLogged) {
    ServerSecurityMessage m("IdentifyUserRequest");
    m.addParam("username", "anna");
    // The byte c3 opens a two-byte UTF-8 character, but the bracket after it cannot be the second
    // byte, so the value is invalid.
    m.addParam("password", "ab\xc3(secret 100%s");
    // Writing fails with an exception, unlike reading, which reports a bad text by returning null.
    EXPECT_THROW(m.serialize(), xercesc::XMLException);
    // The line names the parameter but must not contain its value, which here is a password.
    EXPECT_EQ(std::vector<std::string>{"XMLException during serialization of ServerSecurity message: the value of "
                                       "parameter 'password' is not valid UTF-8"},
              takeLog());
}

}  // namespace
