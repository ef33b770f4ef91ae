// Persistent server options: named texts that outlive a run, held in the
// settings map and written to the settings file whenever a value changes or a
// name is added. Command-line values are reconciled with them at start-up: a
// value given on the command line wins and is stored.
#pragma once

#include <string>

namespace OrvexdProtocol {

// True and the value when the option exists (present but empty counts);
// false and an emptied value otherwise. Never writes the file.
bool getOptionValue(const char* name, std::string& value);
// Null, or the text of a failed settings write (the map keeps the new value).
const char* setOptionValue(const char* name, std::string value);
// Null, "No such option", or the text of a failed settings write.
const char* deleteOptionValue(const char* name);

// Command-line values to reconcile (empty when not given); after
// post_CL_init_notifications they hold the effective values.
extern std::string dcnEnabled;
extern std::string dcnBrokerUri;
extern std::string dcnChannelName;
extern std::string ernEnabled;
extern std::string serverSecurityEnabled;
extern std::string serverSecurityBrokerHost;
extern std::string serverSecurityBrokerPort;

// Reconciles the values above with the stored options, stores
// "serverSecurityAuthentication" = "UsernamePassword" when absent, and starts
// data-change and external-relationship notifications when wanted.
void post_CL_init_notifications();

}  // namespace OrvexdProtocol
