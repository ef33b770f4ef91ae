// Messages as the broker client hands them over: a text or a bytes body,
// string properties, the destination they came from and the one replies
// go to. A consumer's subclass receives a heap copy it owns and deletes.
// CMSException carries the broker client's error text.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/messaging/destination.h"

namespace ORVEXMessaging {

class CMSException : public std::runtime_error {
public:
    explicit CMSException(const std::string& message) : std::runtime_error(message) {}
    std::string getMessage() const { return what(); }
};

class Message {
public:
    virtual ~Message();
    virtual Message* clone() const = 0;

    bool propertyExists(const std::string& name) const { return properties_.count(name) != 0; }
    // The property's text; empty when it does not exist.
    std::string getStringProperty(const std::string& name) const;
    void setStringProperty(const std::string& name, const std::string& value) { properties_[name] = value; }
    const std::map<std::string, std::string>& getProperties() const { return properties_; }

    // Null when the sender named none.
    const Destination* getCMSReplyTo() const { return replyTo_.get(); }
    void setCMSReplyTo(const Destination* destination);
    const Destination* getCMSDestination() const { return destination_.get(); }
    void setCMSDestination(const Destination* destination);

protected:
    Message() = default;
    Message(const Message& other);
    Message& operator=(const Message&) = delete;

private:
    std::map<std::string, std::string> properties_;
    std::unique_ptr<Destination> replyTo_;
    std::unique_ptr<Destination> destination_;
};

class TextMessage : public Message {
public:
    explicit TextMessage(std::string text) : text_(std::move(text)) {}
    TextMessage* clone() const override { return new TextMessage(*this); }
    const std::string& getText() const { return text_; }

private:
    TextMessage(const TextMessage&) = default;
    std::string text_;
};

class BytesMessage : public Message {
public:
    explicit BytesMessage(std::string body) : body_(std::move(body)) {}
    BytesMessage* clone() const override { return new BytesMessage(*this); }
    // The body stays the message's own.
    const unsigned char* getBodyBytes() const { return reinterpret_cast<const unsigned char*>(body_.data()); }
    int getBodyLength() const { return static_cast<int>(body_.size()); }
    const std::string& getBody() const { return body_; }

private:
    BytesMessage(const BytesMessage&) = default;
    std::string body_;
};

}  // namespace ORVEXMessaging
