/*
 * Builds messages as counted lists of entries, with one shared body standing for success. Success
 * is decided by holding that very body, not by text or numbers. store replaces the success body
 * with a new one and appends to any other, so messages sharing a body see the added entry. A
 * separate registry maps facility codes to names.
 */
#include "generic/message.h"

#include <map>

#include "general/runtime/debug_log.h"
#include "general/runtime/str.h"

namespace {

const char SuccessText[] = "Operation completed successfully";

const Message& successMessage() {
    // Uses the three-argument constructor because the default one calls successMessage itself.
    // Being local, it is ready for messages built during static initialisation.
    static const Message success(SuccessText, 0, 0);
    return success;
}

std::map<int, std::string>& facilityRegistry() {
    static std::map<int, std::string> registry;
    return registry;
}

}  // namespace

Message::Message() : body_(successMessage().body_) {}

Message::Message(const std::string& text, int errorNum, int facilityCode)
    : body_(new MessageImp{{MessageImp::Entry{text, errorNum, facilityCode}}}) {}

Message Message::getSucceeded() { return successMessage(); }

bool Message::success() const { return body_.get() == successMessage().body_.get(); }

bool Message::failure() const { return !success(); }

Message& Message::store(const std::string& text, int errorNum, int facilityCode) {
    // Appending to the shared success body would add the entry to every successful message.
    if (success())
        body_ = arg::counted_ptr<MessageImp>(new MessageImp{{MessageImp::Entry{text, errorNum, facilityCode}}});
    else
        body_->entries.push_back(MessageImp::Entry{text, errorNum, facilityCode});
    return *this;
}

std::string Message::getText() const {
    std::string text;
    // Each entry ends with a newline, the last included: "a" and "b" give "a\nb\n".
    for (const MessageImp::Entry& e : body_->entries) {
        text += e.text;
        text += '\n';
    }
    return text;
}

int Message::getEntryCount() const { return static_cast<int>(body_->entries.size()); }

const MessageImp::Entry& Message::entry(int index) const {
    const std::vector<MessageImp::Entry>& entries = body_->entries;
    // With two entries, index -1 and index 5 both give the last one. back() needs a non-empty
    // list, which holds because a body starts with one entry and store only adds.
    if (index < 0 || index >= static_cast<int>(entries.size())) return entries.back();
    return entries[static_cast<size_t>(index)];
}

const std::string& Message::getEntryText(int index) const { return entry(index).text; }
int Message::getEntryErrorNum(int index) const { return entry(index).errorNum; }
int Message::getEntryFacilityCode(int index) const { return entry(index).facilityCode; }

Message::operator char*() const {
    if (success()) return nullptr;
    return Str_Save_Ex(nullptr, getText().c_str());
}

bool Message::RegisterFacilityCode(const std::string& name, int code) {
    std::map<int, std::string>& registry = facilityRegistry();
    // The first name for a code stays; a second registration is refused even with the same name.
    if (registry.count(code)) {
        zyl_assert_fn(name.c_str(), __FILE__, __LINE__);
        return false;
    }
    registry[code] = name;
    return true;
}

std::string Message::GetFacilityName(int code) {
    const std::map<int, std::string>& registry = facilityRegistry();
    std::map<int, std::string>::const_iterator found = registry.find(code);
    return found == registry.end() ? std::string("Unknown facility code") : found->second;
}

FacilityCodeRegister::FacilityCodeRegister(const std::string& name, int code) {
    Message::RegisterFacilityCode(name, code);
}

namespace {

const FacilityCodeRegister tokenWriterFacility("TokenWriter", 1000);
const FacilityCodeRegister tokenReaderFacility("TokenReader", 1001);
const FacilityCodeRegister defaultFacility("Not specified", 0);

}  // namespace
