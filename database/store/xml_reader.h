// XmlReader: the XML face of the generic reader. It is specified over the
// element list a parser would fill, but no parser is built: the list stays
// empty, so every read meets the default element (an empty literal).
// Failures are thrown as Message values of facility 443.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class XmlReader {
public:
    class Element {
    public:
        Element() = default;  // an empty literal that counts as numeric
        Element(const std::string& text, bool tag, bool endTag);

        bool isTag() const { return tag_ || endTag_; }
        bool isTag(const std::string& name) const { return isTag() && text_ == name; }
        bool isStartTag() const { return tag_ && !endTag_; }
        bool isStartTag(const std::string& name) const { return isStartTag() && text_ == name; }
        bool isEndTag() const { return tag_ && endTag_; }
        bool isEndTag(const std::string& name) const { return isEndTag() && text_ == name; }
        bool isLiteral() const { return literal_; }
        bool isNumeric() const { return numeric_; }

        void setIsTag();
        void setIsEndTag();
        void setIsNotNumeric() { numeric_ = false; }
        void addChar(char c) { text_ += c; }

        const std::string& toString() const { return text_; }
        int toInt() const;

    private:
        std::string text_;
        bool tag_ = false;
        bool endTag_ = false;
        bool literal_ = true;
        bool numeric_ = true;
    };

    explicit XmlReader(const std::string& text);

    // A copy of the element at the cursor (the default element at the end);
    // consume moves the cursor on, never past the end.
    Element getElement(bool consume);
    void unconsumeElement();

    bool is(const std::string& name);
    void skip();
    void expectToken(const std::string& name);
    void expectEndToken(const std::string& name);
    std::string readString();
    int readInteger();
    std::string expectString(const std::string& name);
    int expectInteger(const std::string& name);

    // Expects the start tag on construction and its end tag on destruction;
    // a failure there is logged, never thrown.
    class Helper {
    public:
        Helper(XmlReader& reader, const std::string& name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        XmlReader& reader_;
        std::string name_;
    };

    // Fills nothing: there is no XML parser in this system.
    static void saxParse(const std::string& text, std::vector<Element>& elements);

private:
    std::vector<Element> elements_;
    size_t cursor_ = 0;
};

// The free form of XmlReader::saxParse; likewise fills nothing.
void saxParse(const std::string& text, std::vector<XmlReader::Element>& elements);
