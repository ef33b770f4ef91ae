// The vocabulary of the exchange with the security service: message names,
// the sub-types carried in "type" and the parameter names. Names are
// compared by exact, case-sensitive text. All values travel as texts; an
// integer as its decimal text, a flag as an integer (0 no, other yes).
#pragma once

#include <string>

namespace ServerSecurity {

// Message names.
inline const std::string MT_UNKNOWN = "UnknownMessage";
inline const std::string MT_ACCESS_CHECK_REQUEST = "AccessCheckRequest";
inline const std::string MT_ACCESS_CHECK_RESPONSE = "AccessCheckResponse";
inline const std::string MT_ACCESS_CHECK_RESPONSE_USER = "AccessCheckResponseUser";
inline const std::string MT_RESTART_SERVER_MESSAGING = "RestartServerMessaging";
inline const std::string MT_IDENTIFY_USER_REQUEST = "IdentifyUserRequest";
inline const std::string MT_IDENTIFY_USER_RESPONSE = "IdentifyUserResponse";
inline const std::string MT_SAVE_NRD_USER_REQUEST = "SaveNrdUserRequest";
inline const std::string MT_SAVE_NRD_USER_RESPONSE = "SaveNrdUserResponse";
inline const std::string MT_SIGN_NRD_USERS_REQUEST = "SignNrdUsersRequest";
inline const std::string MT_SIGN_NRD_USERS_RESPONSE = "SignNrdUsersResponse";

// Sub-types, the parameter "type".
inline const std::string MST_ACRT_FILE_OPEN = "FileOpen";
inline const std::string MST_ACRT_FILE_LOCK = "FileLock";
inline const std::string MST_IU_DN = "IdentifyFromDn";
inline const std::string MST_IU_USERNAME_PASS = "IdentifyFromUsernamePass";
inline const std::string MST_IU_DN_USERNAME_PASS = "IdentifyFromDnUsernamePass";
inline const std::string MST_IU_USERNAME = "IdentifyFromUsername";

// Parameter names.
namespace Param {
inline constexpr char id[] = "id";
inline constexpr char responseId[] = "responseId";
inline constexpr char logMessage[] = "logMessage";
inline constexpr char lastDirUpdateTime[] = "lastDirUpdateTime";
inline constexpr char type[] = "type";
inline constexpr char resource[] = "resource";
inline constexpr char userId[] = "userId";
inline constexpr char rights[] = "rights";
inline constexpr char name[] = "name";
inline constexpr char procConnId[] = "procConnId";
inline constexpr char userDn[] = "userDn";
inline constexpr char username[] = "username";
inline constexpr char password[] = "password";
inline constexpr char identified[] = "identified";
inline constexpr char userClass[] = "userClass";
inline constexpr char passwordNeedsChange[] = "passwordNeedsChange";
inline constexpr char mayManage[] = "mayManage";
inline constexpr char mayEditUserList[] = "mayEditUserList";
inline constexpr char mayEditGroupList[] = "mayEditGroupList";
inline constexpr char mayOverrideAccessControls[] = "mayOverrideAccessControls";
inline constexpr char mayArchive[] = "mayArchive";
inline constexpr char encodedAttributes[] = "encodedAttributes";
inline constexpr char successful[] = "successful";
}  // namespace Param

}  // namespace ServerSecurity
