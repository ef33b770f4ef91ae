// Notification texts: client values cannot change the structure of the
// message, well-formed values keep their bytes, and the elements have their
// exact forms.
#include "server/messaging/dcn_message.h"

#include <gtest/gtest.h>

namespace {

// An ampersand stays only where it begins a complete reference. "&#60;" is kept, while "&#12 "
// lacks its semicolon and "&1a;" has a name starting with a digit, so both get "&amp;".
TEST(DcnMessage, AttributeValuesAreEscapedOnlyWhereNeeded) {
    // An array, so that sizeof counts past the embedded NUL. Tab, line feed and carriage return
    // are kept, and each other control character becomes one space, so the length does not change.
    const char controls[] = "tab\tlf\ncr\r nul\0 bell\x07 esc\x1b";
    const struct {
        std::string value, escaped;
    } cases[] = {
        {"/project/module 1", "/project/module 1"},
        {"a<b", "a&lt;b"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"Q&A", "Q&amp;A"},
        {"&amp; &lt; &#60; &#x3c; &name; &_x.y-1;", "&amp; &lt; &#60; &#x3c; &name; &_x.y-1;"},
        {"& &; &#; &#x; &#12 &1a;", "&amp; &amp;; &amp;#; &amp;#x; &amp;#12 &amp;1a;"},
        {std::string(controls, sizeof controls - 1), "tab\tlf\ncr\r nul  bell  esc "},
        {"\" /><dc uri=\"forged", "&quot; />&lt;dc uri=&quot;forged"},
        {"caf\xc3\xa9 >", "caf\xc3\xa9 >"},
    };
    for (const auto& c : cases) EXPECT_EQ(DcnMessage::escapeMarkup(c.value), c.escaped) << c.value;
}

// Content is judged as a piece of markup within its element. It goes out byte for byte if it
// parses there, and otherwise the whole value is escaped, not just the offending part. A document
// type is refused even though a complete document may have one.
TEST(DcnMessage, ContentStaysRawOnlyWhenItIsWellFormed) {
    const struct {
        std::string value;
        bool raw;
    } cases[] = {
        {"1,2,3", true},
        {"<link from=\"1\" to=\"2\"/><link from=\"3\" to=\"4\"/>", true},
        {"text &amp; <b>bold</b> caf\xc3\xa9", true},
        {"<![CDATA[a < b]]>", true},
        {"</LinkChanges><dcmissed count=\"99\" /><LinkChanges>", false},
        {"<open>", false},
        {"a < b", false},
        {"a ]]> b", false},
        {"&undefined;", false},
        {"caf\xe9", false},  // not UTF-8
        {"<!DOCTYPE x [<!ENTITY e \"boom\">]><x/>", false},
    };
    for (const auto& c : cases) {
        // The element name is passed along with the value. The first bad row closes that element
        // and opens it again, so the joined text would look balanced.
        const std::string got = DcnMessage::elementContent(c.value, "LinkChanges");
        if (c.raw)
            EXPECT_EQ(got, c.value);
        else
            EXPECT_EQ(got, DcnMessage::escapeMarkup(c.value)) << c.value;
        // Whatever came in, no element of the envelope can be closed by it.
        EXPECT_EQ(got.find("</LinkChanges>"), std::string::npos) << c.value;
    }
}

// One container is filled step by step, so each expectation also depends on the fields set before
// it.
TEST(DcnMessage, ElementForms) {
    DcnMessage::Container c;
    c.uri = "urn:item";
    c.name = "contents";
    EXPECT_EQ(DcnMessage::containerElement(c, "00000006", 1700000000),
              "<dc uri=\"urn:item\" kpzSequence=\"00000006\" workingSet=\"\" kpzTimestamp=\"1700000000\" >"
              "<invalidation name=\"contents\" /></dc>");
    c.workingSet = "ws";
    c.linkChanges = "<l/>";
    c.viewChanges = "<v/>";
    // The sequence is inserted as given: nine digits are not cut to eight. The time is printed as
    // a signed number.
    EXPECT_EQ(DcnMessage::containerElement(c, "100000000", -5),
              "<dc uri=\"urn:item\" kpzSequence=\"100000000\" workingSet=\"ws\" kpzTimestamp=\"-5\" >"
              "<invalidation name=\"contents\" /><LinkChanges><l/></LinkChanges><ViewChanges><v/></ViewChanges></dc>");
    // An emptied field drops its element, and the working set from before stays.
    c.linkChanges.clear();
    EXPECT_EQ(DcnMessage::containerElement(c, "00000001", 0),
              "<dc uri=\"urn:item\" kpzSequence=\"00000001\" workingSet=\"ws\" kpzTimestamp=\"0\" >"
              "<invalidation name=\"contents\" /><ViewChanges><v/></ViewChanges></dc>");
    EXPECT_EQ(DcnMessage::moduleSaveElement("urn:m", "", "4,5", "0000000a", 7),
              "<dcset uri=\"urn:m\" kpzSequence=\"0000000a\" workingSet=\"\" kpzTimestamp=\"7\" >4,5</dcset>");
    EXPECT_EQ(DcnMessage::missedCountMessage(3), "<dcmessage><dcmissed count=\"3\" /></dcmessage>");
}

}  // namespace
