// Result messages of the object-oriented layers: a Message is either the
// process-wide success message or a list of entries (text, error number,
// facility code). Copies share one counted body, so an entry stored into
// one copy of a failure shows in all. Returned and thrown by value, caught
// by reference. A small registry names the facility codes.
#pragma once

#include <string>
#include <vector>

#include "generic/counted_ptr.h"

// No virtual destructor: messages are never deleted through IMessage.
class IMessage {
public:
    virtual std::string getText() const = 0;
    virtual int getEntryCount() const = 0;
    virtual const std::string& getEntryText(int index) const = 0;
    virtual int getEntryErrorNum(int index) const = 0;
    virtual bool failure() const = 0;
    virtual bool success() const = 0;

protected:
    ~IMessage() = default;
};

// The shared body; it always holds at least one entry.
class MessageImp {
public:
    struct Entry {
        std::string text;
        int errorNum;
        int facilityCode;
    };
    std::vector<Entry> entries;
};

class Message : public IMessage {
public:
    // A copy of the success message.
    Message();
    // A failure with one entry.
    Message(const std::string& text, int errorNum, int facilityCode);

    static Message getSucceeded();

    bool success() const override;
    bool failure() const override;
    bool isSuccessMessage() const { return success(); }
    operator bool() const { return success(); }
    bool operator!() const { return failure(); }

    // On the success message: this message gets a body of its own with the
    // entry. Otherwise the entry joins the shared body.
    Message& store(const std::string& text, int errorNum, int facilityCode);

    // Every entry's text followed by "\n".
    std::string getText() const override;
    int getEntryCount() const override;
    // Out-of-range indexes (such as -1) give the last entry.
    const std::string& getEntryText(int index) const override;
    int getEntryErrorNum(int index) const override;
    int getEntryFacilityCode(int index) const;

    // Null for success; else getText() interned (release with Str_Delete_Ex).
    operator char*() const;

    // True when code was not registered yet; a duplicate is reported as an
    // assertion and ignored.
    static bool RegisterFacilityCode(const std::string& name, int code);
    // The registered name, or "Unknown facility code".
    static std::string GetFacilityName(int code);

private:
    const MessageImp::Entry& entry(int index) const;
    arg::counted_ptr<MessageImp> body_;
};

// A one-entry message of facility N.
template <int N> class FacilityMessage : public Message {
public:
    FacilityMessage(const std::string& text, int errorNum) : Message(text, errorNum, N) {}
};

// Registers a facility name from a static object's constructor.
class FacilityCodeRegister {
public:
    FacilityCodeRegister(const std::string& name, int code);
};
