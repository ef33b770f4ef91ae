// Requests to the security service and the reading of its answers.
#include "server/security/server_security_requests.h"

namespace ServerSecurity {

namespace {

// Reads fields in order until one fails; remembers whether all were read.
class FieldReader {
public:
    // Keeps a reference, not a copy, so the message must outlive the reader; the callers below use
    // it within one call.
    explicit FieldReader(const ServerSecurityMessage& message) : message_(message) {}
    FieldReader& text(const char* name, std::string& value) {
        // Once ok_ is false the && skips the lookup, so later targets keep the values they had and
        // ok() stays false however many calls follow.
        ok_ = ok_ && message_.getParamValue(name, value);
        return *this;
    }
    FieldReader& integer(const char* name, int& value) {
        ok_ = ok_ && message_.getParamValueInt(name, value);
        return *this;
    }
    FieldReader& flag(const char* name, bool& value) {
        // The number goes to a local first, so a missing or non-numeric field leaves value as it
        // was. Any non-zero number counts as true: "2" and "-1" both set it.
        int number = 0;
        integer(name, number);
        if (ok_) value = number != 0;
        return *this;
    }
    bool ok() const { return ok_; }

private:
    const ServerSecurityMessage& message_;
    bool ok_ = true;
};

}  // namespace

int resourceTypeForSubType(const std::string& subType) {
    if (subType == MST_ACRT_FILE_OPEN) return NODE;
    if (subType == MST_ACRT_FILE_LOCK) return LOCK;
    return UNKNOWN;
}

ServerSecurityMessage makeAccessCheckRequest(const std::string& subType, const std::string& resource,
                                             const std::string& userId, int lastDirUpdateTime) {
    ServerSecurityMessage request(MT_ACCESS_CHECK_REQUEST);
    request.addParam(Param::type, subType);
    request.addParam(Param::resource, resource);
    request.addParam(Param::userId, userId);
    // looseCompare skips this parameter, so two checks of the same sub-type, resource and user at
    // times 100 and 160 do not differ by it.
    request.addParamInt(Param::lastDirUpdateTime, lastDirUpdateTime);
    return request;
}

ServerSecurityMessage makeIdentifyUserRequest(const std::string& subType, int procConnId, const std::string& userDn,
                                              const std::string& username, const std::string& password,
                                              int lastDirUpdateTime) {
    ServerSecurityMessage request(MT_IDENTIFY_USER_REQUEST);
    request.addParam(Param::type, subType);
    // The connection id takes part in looseCompare, so the same user identifying on connections 3
    // and 4 gives two different requests.
    request.addParamInt(Param::procConnId, procConnId);
    request.addParam(Param::userDn, userDn);
    request.addParam(Param::username, username);
    // Compared like the other texts, so a new try with another password is not taken for the
    // request already sent.
    request.addParam(Param::password, password);
    request.addParamInt(Param::lastDirUpdateTime, lastDirUpdateTime);
    return request;
}

ServerSecurityMessage makeSignNrdUsersRequest(int lastDirUpdateTime) {
    ServerSecurityMessage request(MT_SIGN_NRD_USERS_REQUEST);
    request.addParamInt(Param::lastDirUpdateTime, lastDirUpdateTime);
    return request;
}

ServerSecurityMessage makeSaveNrdUserRequest(const std::string& username, const std::string& userId,
                                             const std::string& encodedAttributes, int lastDirUpdateTime) {
    ServerSecurityMessage request(MT_SAVE_NRD_USER_REQUEST);
    request.addParam(Param::username, username);
    request.addParam(Param::userId, userId);
    request.addParam(Param::encodedAttributes, encodedAttributes);
    request.addParamInt(Param::lastDirUpdateTime, lastDirUpdateTime);
    return request;
}

bool readAccessCheckResponse(const ServerSecurityMessage& message, AccessCheckAnswer& answer) {
    // The targets are the caller's own fields and are filled as the chain goes. If rights is
    // missing, userId and those before it are already written while name is not, so the result
    // must be tested before answer is used. In a deserialized message the first "id" value is the
    // local one, not the sender's.
    return FieldReader(message)
        .integer(Param::id, answer.id)
        .integer(Param::responseId, answer.responseId)
        .text(Param::resource, answer.resource)
        .text(Param::type, answer.type)
        .text(Param::userId, answer.userId)
        .integer(Param::rights, answer.rights)
        .text(Param::name, answer.name)
        .ok();
}

IdentifyUserAnswer readIdentifyUserResponse(const ServerSecurityMessage& message) {
    IdentifyUserAnswer answer;
    // id and responseId are read only to require that they are there; their values are not passed
    // on.
    int id = 0, responseId = 0, identified = 0;
    FieldReader common(message);
    common.integer(Param::id, id)
        .integer(Param::responseId, responseId)
        .text(Param::type, answer.type)
        .integer(Param::procConnId, answer.procConnId)
        .integer(Param::identified, identified);
    // type and procConnId may already be filled here. With identified sent as "abc" the answer
    // goes back incomplete but still names its connection.
    if (!common.ok()) return answer;
    answer.identified = identified;
    // Only exactly 1 brings a user. 0 or 2 is a complete answer without one, and the user fields
    // are not looked for, unlike the flags below where any non-zero number is true.
    if (identified != 1) {
        answer.complete = true;
        return answer;
    }
    // Filled apart from the answer, so a user that lacks a field never reaches the caller: without
    // mayArchive the answer has identified 1, complete false and a default user.
    User user;
    FieldReader fields(message);
    fields.integer(Param::userClass, user.userClass)
        .text(Param::userId, user.userId)
        .text(Param::username, user.username)
        .text(Param::userDn, user.userDn)
        .flag(Param::passwordNeedsChange, user.passwordNeedsChange)
        .flag(Param::mayManage, user.mayManage)
        .flag(Param::mayEditUserList, user.mayEditUserList)
        .flag(Param::mayEditGroupList, user.mayEditGroupList)
        .flag(Param::mayOverrideAccessControls, user.mayOverrideAccessControls)
        .flag(Param::mayArchive, user.mayArchive);
    if (!fields.ok()) return answer;
    user.identified = true;
    user.upToDate = true;
    answer.user = user;
    answer.complete = true;
    return answer;
}

DirectoryUserAnswer readDirectoryUserResponse(const ServerSecurityMessage& message) {
    DirectoryUserAnswer answer;
    int successful = 0;
    FieldReader fields(message);
    // Read on its own before the log text, so that the outcome survives a missing logMessage:
    // successful 1 is then returned with complete false.
    if (!fields.integer(Param::successful, successful).ok()) return answer;
    answer.successful = successful;
    answer.complete = fields.text(Param::logMessage, answer.logMessage).ok();
    return answer;
}

}  // namespace ServerSecurity
