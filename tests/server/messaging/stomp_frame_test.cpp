// STOMP frames: header escaping both ways, the wire form, and the parser
// over every way bytes can arrive (split anywhere, heart-beats between
// frames, CRLF lines, NUL inside a counted body) and the malformed forms.
#include "server/messaging/stomp_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ORVEXMessaging::stomp;

// A literal with its NUL bytes, less the terminator.
template <size_t N> std::string bytes(const char (&text)[N]) { return std::string(text, N - 1); }

// The row with a backslash before a c guards the order of replacement. Its escaped form holds two
// backslashes and a c, and a decoder that replaced "\c" first would wrongly produce a colon.
TEST(StompFrame, HeaderEscapesRoundTrip) {
    const struct {
        std::string plain, escaped;
    } cases[] = {
        {"plain", "plain"}, {"a:b", "a\\cb"}, {"back\\slash", "back\\\\slash"}, {"two\r\nlines", "two\\r\\nlines"},
        {"\\c", "\\\\c"},   {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeHeader(c.plain), c.escaped);
        std::string back;
        ASSERT_TRUE(unescapeHeader(c.escaped, back)) << c.escaped;
        EXPECT_EQ(back, c.plain);
    }
    std::string out;
    // An undefined letter and a lone backslash at the end are refused, not passed through.
    for (const char* bad : {"\\t", "end\\", "\\x41"}) EXPECT_FALSE(unescapeHeader(bad, out)) << bad;
}

TEST(StompFrame, EncodeEscapesAllButTheHandshakeAndCountsBytesBodies) {
    Frame send("SEND");
    send.add("destination", "/queue/a:b");
    send.add("HasHandler", "false");
    send.body = bytes("x\0y");
    // The second argument asks for content-length. The body has 3 bytes with a NUL in the middle,
    // and without the count a receiver would end the frame there.
    EXPECT_EQ(encode(send, true),
              bytes("SEND\ndestination:/queue/a\\cb\nHasHandler:false\ncontent-length:3\n\nx\0y\0"));
    Frame text("SEND");
    text.add("destination", "/topic/t");
    text.body = "hello";
    EXPECT_EQ(encode(text, false), bytes("SEND\ndestination:/topic/t\n\nhello\0"));
    Frame connect("CONNECT");
    connect.add("login", "a:b");
    // The colon in the login stays bare: CONNECT is exempt from escaping, as the other end may not
    // undo it during the handshake.
    EXPECT_EQ(encode(connect, false), bytes("CONNECT\nlogin:a:b\n\n\0"));
}

TEST(StompFrame, ParserTakesFramesHoweverTheBytesArrive) {
    Frame message("MESSAGE");
    message.add("destination", "/queue/q");
    message.add("reply-to", "/queue/KESTAN.SERVER");
    message.add("odd\nname", "va:l\\ue");
    message.body = bytes("bin\0ary");
    // The second frame is spelled out by hand to get CRLF lines and a repeated header. The single
    // NUL ends it, and the line ends around the frames are heart-beats to be skipped.
    const std::string stream = "\n\r\n" + encode(message, true) + "\n\n" +
                               "RECEIPT\r\nreceipt-id:7\r\nreceipt-id:8\r\n\r\n" + std::string(1, '\0') + "\n";
    // Everything at once, then byte by byte, then two sizes that cut at uneven places. A size of 1
    // separates each CR from its LF and each escape from its letter.
    for (size_t chunk : {stream.size(), size_t(1), size_t(3), size_t(17)}) {
        SCOPED_TRACE(chunk);
        FrameParser parser;
        std::vector<Frame> got;
        std::string error;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            parser.feed(stream.data() + at, std::min(chunk, stream.size() - at));
            // Drained in a loop because one feed can complete both frames, as it does when the
            // whole stream is one chunk.
            Frame f;
            while (parser.next(f, error) == FrameParser::Complete) got.push_back(f);
        }
        ASSERT_EQ(got.size(), 2u) << error;
        EXPECT_EQ(got[0].command, "MESSAGE");
        EXPECT_TRUE(got[0].hasContentLength);
        EXPECT_EQ(got[0].body, bytes("bin\0ary"));
        ASSERT_NE(got[0].header("odd\nname"), nullptr);
        EXPECT_EQ(*got[0].header("odd\nname"), "va:l\\ue");
        EXPECT_EQ(*got[0].header("reply-to"), "/queue/KESTAN.SERVER");
        EXPECT_EQ(got[1].command, "RECEIPT");
        EXPECT_FALSE(got[1].hasContentLength);
        EXPECT_EQ(*got[1].header("receipt-id"), "7");  // the first of a repeated header
    }
}

TEST(StompFrame, MalformedStreamsAreRefusedForGood) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"header without colon", bytes("MESSAGE\nnocolon\n\nx\0")},
        {"undefined escape", bytes("MESSAGE\na:\\t\n\nx\0")},
        {"bad length", bytes("MESSAGE\ncontent-length:-1\n\nx\0")},
        {"body past its length", bytes("MESSAGE\ncontent-length:1\n\nxy\0")},
    };
    // In the last row the length says 1 but the body is "xy": the byte after a counted body must
    // be the NUL, so y breaks the frame.
    for (const auto& c : cases) {
        FrameParser parser;
        parser.feed(c.bytes.data(), c.bytes.size());
        Frame f;
        std::string error;
        EXPECT_EQ(parser.next(f, error), FrameParser::Malformed) << c.name;
        EXPECT_FALSE(error.empty());
        // Seven letters, two line feeds and the literal's own terminator make 10 bytes, a complete
        // valid frame. It is still refused, because the parser has lost its place in the stream
        // and cannot recover.
        parser.feed("RECEIPT\n\n", 10);
        EXPECT_EQ(parser.next(f, error), FrameParser::Malformed) << c.name;
    }
    // This frame has neither a length nor a closing NUL, so the parser could ask for more without
    // end. The size limit must stop it, at the latest with the block that passes kMaxFrameBytes.
    FrameParser huge;
    const std::string head = "MESSAGE\n\n";
    huge.feed(head.data(), head.size());
    const std::string block(1 << 20, 'x');
    Frame f;
    std::string error;
    FrameParser::Result r = FrameParser::NeedMore;
    for (size_t fed = 0; fed <= kMaxFrameBytes && r == FrameParser::NeedMore; fed += block.size()) {
        huge.feed(block.data(), block.size());
        r = huge.next(f, error);
    }
    EXPECT_EQ(r, FrameParser::Malformed);
    EXPECT_EQ(error, "frame too large");
}

// Without a message header the first line of the body is used and the stack trace is cut off. Once
// the header exists it wins over the same body.
TEST(StompFrame, ErrorTextPrefersTheMessageHeader) {
    Frame e("ERROR");
    e.body = "javax.jms.InvalidSelectorException: bad\n\tat somewhere";
    EXPECT_EQ(errorFrameText(e), "javax.jms.InvalidSelectorException: bad");
    e.add("message", "Invalid selector");
    EXPECT_EQ(errorFrameText(e), "Invalid selector");
}

}  // namespace
