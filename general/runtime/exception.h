// The exception family of the connection and TLS layers. An exception holds
// an English text with %NAME placeholders, their values, the place it was
// raised, an optional errno and an optional cause (shared between copies).
// It renders a brief text for users and a full one for logs on demand and
// keeps each rendering until it dies. Thrown by value, caught by reference.
#pragma once

#include <exception>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

class StringStream;

class OrvexException : public std::exception {
public:
    typedef std::map<std::string, std::string> Arguments;

    // One argument value: a C text (null reads as ""), a string or an int.
    class ArgVal {
    public:
        ArgVal(const char* value);
        ArgVal(const std::string& value);
        ArgVal(int value);
        const std::string& str() const { return value_; }

    private:
        std::string value_;
    };

    // What a throw site hands to the constructor. Neither the id nor the
    // text is owned; the exception copies the text and keeps the id.
    class ArgsDef {
    public:
        ArgsDef(const char* id, const char* text);
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1);
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1, const char* n2, const ArgVal& v2);
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1, const char* n2, const ArgVal& v2,
                const char* n3, const ArgVal& v3);
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1, const char* n2, const ArgVal& v2,
                const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4);
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1, const char* n2, const ArgVal& v2,
                const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5);
        // After the fifth pair, (name, C text) pairs follow up to a null name.
        ArgsDef(const char* id, const char* text, const char* n1, const ArgVal& v1, const char* n2, const ArgVal& v2,
                const char* n3, const ArgVal& v3, const char* n4, const ArgVal& v4, const char* n5, const ArgVal& v5,
                const char* n6, const char* v6, ...);

        Arguments arguments;
        const char* messageId;
        const char* text;

    private:
        void add(const char* name, const ArgVal& value);
    };

    OrvexException();
    explicit OrvexException(const char* text);
    // The cause, when given, is cloned, so it keeps its dynamic class and
    // outlives the caller's object.
    OrvexException(const char* file, int line, const ArgsDef& def, const OrvexException* inner = nullptr);
    // Shares the cause; the renderings start empty.
    OrvexException(const OrvexException& other);
    // Exceptions are copied, never assigned: assignment changes nothing.
    OrvexException& operator=(const OrvexException&);
    ~OrvexException() override;

    // The brief text.
    const char* what() const noexcept override;
    virtual OrvexException* cloneSelf() const;
    virtual void what(std::string& out, bool brief) const;
    // Rendered once per form; valid until the exception is destroyed.
    virtual const char* what(bool brief) const;
    // The named argument's value, "" when absent.
    virtual std::string getProperty(const std::string& name) const;
    virtual void appendFormattedMessage(StringStream& out, bool brief, const char* separator) const;
    virtual void appendSuffixInfo(StringStream& out, bool brief, const char* separator) const;

    const OrvexException* getInnerException() const { return innerException.get(); }
    // The innermost cause, or this exception when it has none.
    const OrvexException& getBaseException() const;
    const char* getMessageId() const { return messageId; }
    int getOsError() const { return osError; }
    // The text, then "\t%s=\"%s\"\n" per argument, on standard error.
    void dump() const;
    // The class name shown in the full text.
    std::string whatAmI() const;

    // An allocated copy; null for null or when memory runs out.
    static char* SafeStrdup(const char* text);

protected:
    boost::shared_ptr<OrvexException> innerException;
    Arguments arguments;
    const char* messageId = nullptr;
    int osError = 0;  // errno, 0 for none
    std::string sourceFile;
    int sourceLine = 0;
    char* text = nullptr;  // owned
    mutable char* rendered[2] = {nullptr, nullptr};  // [0] full, [1] brief

private:
    // Subclasses read errno after this constructor: it must leave errno as
    // the throw site saw it.
    OrvexException(const char* file, int line, const ArgsDef& def, const OrvexException* inner, int savedErrno);
};

class DomainException : public OrvexException {
public:
    DomainException(const char* file, int line, const ArgsDef& def, const OrvexException* inner = nullptr);
    ~DomainException() override;
    OrvexException* cloneSelf() const override;
};

class SecureCommsException : public DomainException {
public:
    SecureCommsException(const char* file, int line, const ArgsDef& def, const OrvexException* inner = nullptr);
    ~SecureCommsException() override;
    OrvexException* cloneSelf() const override;
};
