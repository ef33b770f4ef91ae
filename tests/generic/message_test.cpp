/*
 * Checks the message type that carries either success or a list of error entries. Success is the
 * absence of an error body, not a particular text, and storing an entry turns a success into a
 * failure. Copies share one body, so an entry stored through one handle is seen through the
 * others. Facility names live in a registry shared by the whole process, separate from the
 * messages that carry the codes.
 */
#include "generic/message.h"

#include <string>

#include <gtest/gtest.h>

#include "general/runtime/str.h"

namespace {

TEST(Message, SuccessIsAnIdentityNotAText) {
    Message ok;
    EXPECT_TRUE(ok.success());
    EXPECT_TRUE(ok.isSuccessMessage());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_FALSE(!ok);
    EXPECT_EQ(ok.getText(), "Operation completed successfully\n");
    // A success still answers like a message with one entry and error number 0, so callers can
    // print it without a special case. Its char* conversion gives null, which distinguishes it
    // from a failure.
    EXPECT_EQ(ok.getEntryCount(), 1);
    EXPECT_EQ(ok.getEntryErrorNum(0), 0);
    EXPECT_EQ(static_cast<char*>(ok), nullptr);
    EXPECT_TRUE(Message::getSucceeded().success());

    // The same text and error number 0 still make a failure. The text is given without a newline;
    // getText adds one after each entry, so the two texts are equal.
    Message lookalike("Operation completed successfully", 0, 0);
    EXPECT_TRUE(lookalike.failure());
    EXPECT_TRUE(!lookalike);
    EXPECT_EQ(lookalike.getText(), ok.getText());
}

TEST(Message, EntriesAndOutOfRangeIndexes) {
    Message m("first", 11, 1000);
    m.store("second", 22, 801).store("third", 33, 1001);
    EXPECT_EQ(m.getEntryCount(), 3);
    EXPECT_EQ(m.getText(), "first\nsecond\nthird\n");
    // An index outside 0 to 2 gives the last entry, whether it is negative or too large: -1, 3 and
    // -100 all return "third".
    const struct {
        int index;
        const char* text;
        int errorNum;
        int facility;
    } cases[] = {
        {0, "first", 11, 1000},  {1, "second", 22, 801}, {2, "third", 33, 1001},
        {-1, "third", 33, 1001}, {3, "third", 33, 1001}, {-100, "third", 33, 1001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m.getEntryText(c.index), c.text) << c.index;
        EXPECT_EQ(m.getEntryErrorNum(c.index), c.errorNum) << c.index;
        EXPECT_EQ(m.getEntryFacilityCode(c.index), c.facility) << c.index;
    }
}

TEST(Message, CopiesShareTheBody) {
    Message original("base", 1, 0);
    Message copy = original;
    copy.store("added", 2, 0);
    EXPECT_EQ(original.getEntryCount(), 2);
    EXPECT_EQ(original.getText(), "base\nadded\n");

    // Storing into a success message gives only that message a body.
    Message ok;
    Message otherOk;
    // ok and otherOk are both successes, but the entry must not reach otherOk or later default
    // messages through any shared success state.
    ok.store("now failed", 5, 443);
    EXPECT_TRUE(ok.failure());
    EXPECT_EQ(ok.getEntryCount(), 1);
    EXPECT_EQ(ok.getText(), "now failed\n");
    EXPECT_TRUE(otherOk.success());
    EXPECT_TRUE(Message().success());
    EXPECT_EQ(Message().getText(), "Operation completed successfully\n");

    // Assignment shares too, and the old body goes with its last handle.
    Message target("old", 0, 0);
    target = original;
    // Stored through target, yet original grows to 3 entries. Assigning a fresh message to target
    // afterwards detaches it and leaves the body of original as it was.
    target.store("third", 3, 0);
    EXPECT_EQ(original.getEntryCount(), 3);
    target = Message();
    EXPECT_TRUE(target.success());
    EXPECT_EQ(original.getEntryCount(), 3);
}

TEST(Message, InternedText) {
    Message m("line one", 1, 0);
    m.store("line two", 2, 0);
    char* text = m;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "line one\nline two\n");
    // Interned strings with equal content have equal addresses, so pointers are compared here and
    // not characters. The conversion and this call each take a reference, hence the two deletes
    // below.
    EXPECT_EQ(text, Str_Save_Ex(nullptr, "line one\nline two\n"));
    Str_Delete_Ex(nullptr, text);
    Str_Delete_Ex(nullptr, text);
}

TEST(Message, ThrownByValueCaughtByReference) {
    try {
        // The template argument supplies the facility code, so the constructor takes just the text
        // and the error number. Catching by reference to the base avoids a copy.
        throw FacilityMessage<1001>("Unexpected Token", 2);
    } catch (const Message& caught) {
        EXPECT_TRUE(caught.failure());
        EXPECT_EQ(caught.getEntryText(0), "Unexpected Token");
        EXPECT_EQ(caught.getEntryErrorNum(0), 2);
        EXPECT_EQ(caught.getEntryFacilityCode(0), 1001);
    }
    FacilityMessage<801> relational("bad column", 7);
    EXPECT_EQ(relational.getEntryFacilityCode(-1), 801);
}

TEST(MessageFacilities, RegistryNamesTheKnownCodes) {
    // Codes 443 and 801 are used by messages in other tests without being registered. A message
    // accepts them, and just the name lookup reports them as unknown.
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "Not specified"},           {1000, "TokenWriter"},          {1001, "TokenReader"},
        {443, "Unknown facility code"}, {801, "Unknown facility code"}, {-1, "Unknown facility code"},
    };
    for (const auto& c : cases) EXPECT_EQ(Message::GetFacilityName(c.code), c.name) << c.code;
}

TEST(MessageFacilities, DuplicateRegistrationIsReportedAndIgnored) {
    testing::internal::CaptureStderr();
    // The function returns false for a taken code, while the registering object below can report
    // it only in the log. In both cases the first name stays.
    EXPECT_FALSE(Message::RegisterFacilityCode("Impostor", 1000));
    FacilityCodeRegister again("Another", 1001);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ASSERTION FAILED"), std::string::npos) << log;
    EXPECT_NE(log.find("Impostor"), std::string::npos) << log;
    EXPECT_NE(log.find("Another"), std::string::npos) << log;
    EXPECT_EQ(Message::GetFacilityName(1000), "TokenWriter");
    EXPECT_EQ(Message::GetFacilityName(1001), "TokenReader");

    // The code must be one that no other registration uses, because a duplicate would return
    // false.
    EXPECT_TRUE(Message::RegisterFacilityCode("Test facility", 77001));
    EXPECT_EQ(Message::GetFacilityName(77001), "Test facility");
}

}  // namespace
