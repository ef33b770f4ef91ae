// The protected content of user files and index files, read with the token
// reader. Protected data is compared as (token, value) pairs so that no two
// different files can read the same by their values running together.
#include <map>
#include <string>

#include "database/store/token_reader.h"
#include "general/runtime/catalogue.h"
#include "server/security/server_security_detector.h"

namespace ServerSecurity {

namespace {

// Reads user files and module index files in one forward pass and turns them into values that can
// be compared for equality. Optional tokens are tested with is before they are taken and required
// ones are taken directly, so a token out of place ends the read with the reader's exception.
// readAclsFromIndexFile hands its reader to readUserAcls for each entry, and
// getUpdatedResourcesFromIxFiles compares two such results. The state shared between calls is
// defaultAttrValues, which completes the attributes of a user file.
constexpr int PrivilegedClass = 4;
// Array order is file order: keepBool requires each name in turn, so moving one makes the read of
// a privileged user fail.
const char* const ClassPrivileges[] = {
    "MayPartition",    "MayCreateTopLevelFolders", "MayArchive",       "MayOverrideAccessControls",
    "MayEditUserList", "MayEditGroupList",         "MayManageDatabase"};

// The value is dropped, so a change to it does not show in the compared data. When another token
// is next the reader stays where it is.
void skipString(const TokenReader& reader, const char* name) {
    if (reader.is(name)) reader.expectString(name);
}

void skipInteger(const TokenReader& reader, const char* name) {
    if (reader.is(name)) reader.expectInteger(name);
}

// Every nonzero value becomes "1", so 1 and 5 compare as equal.
const char* boolText(int value) { return value != 0 ? "1" : "0"; }

void keepBool(const TokenReader& reader, const char* name, ProtectedData& data) {
    data.emplace_back(name, boolText(reader.expectInteger(name)));
}

// An optional "AssociationList" of "Item" and "Value" pairs, kept in data
// when it is given.
void readAssociations(const TokenReader& reader, ProtectedData* data) {
    if (!reader.is("AssociationList")) return;
    reader.expect("AssociationList");
    while (reader.is("Item")) {
        std::string item = reader.expectString("Item");
        std::string value = reader.expectString("Value");
        // Without data the pairs are still consumed, because the end token can only be reached
        // past them.
        if (data) {
            data->emplace_back("Item", std::move(item));
            data->emplace_back("Value", std::move(value));
        }
    }
    reader.expectEndToken();
}

}  // namespace

std::map<std::string, std::string> ServerSecurityDetector::defaultAttrValues;

ServerSecurityDetector::ServerSecurityDetector() {
    // The table is static, so later detectors find it filled and leave it alone.
    if (defaultAttrValues.empty()) defaultAttrValues["Disabled"] = String_False;
}

ProtectedData ServerSecurityDetector::readProtectedDataFromUserFile(const std::string& file) const {
    TokenReader reader(file.c_str(), true);
    ProtectedData data;
    reader.expect("Users");
    // The order matters: with FullName before Description, the test for Description has already
    // passed, nothing takes that token, and the required EmailUpdates below fails.
    for (const char* name : {"Description", "FullName", "Email", "Address", "Telephone", "Password", "Date"})
        skipString(reader, name);
    skipInteger(reader, "pwLifetime");
    skipInteger(reader, "pwMinLength");
    // A file without this token gives no pair, so it differs from one that states 0.
    if (reader.is("pwMayChange")) keepBool(reader, "pwMayChange", data);
    reader.expectInteger("EmailUpdates");
    skipInteger(reader, "Disabled");
    const int userClass = reader.expectInteger("UserClass");
    data.emplace_back("UserClass", std::to_string(userClass));
    if (userClass == PrivilegedClass)
        for (const char* name : ClassPrivileges) keepBool(reader, name, data);
    if (reader.is("MayEditZBL")) keepBool(reader, "MayEditZBL", data);
    skipInteger(reader, "NumFailures");

    std::map<std::string, std::string> attributes;
    while (reader.is("Attribute")) {
        reader.expect("Attribute");
        std::string name = reader.expectString("Name");
        // The map sorts by name, so the order of attributes in the file does not count; of a
        // repeated name the last value stays.
        attributes[name] = reader.expectString("Other");
        reader.expectEndToken();
    }
    // insert leaves existing names alone, so a stated value wins over the default. A file without
    // "Disabled" thus reads the same as one that states the default.
    for (const auto& entry : defaultAttrValues) attributes.insert(entry);
    for (auto& entry : attributes) {
        data.emplace_back("Name", entry.first);
        data.emplace_back("Other", std::move(entry.second));
    }

    skipInteger(reader, "DateFormat");
    readAssociations(reader, &data);
    reader.expectEndToken();
    return data;
}

// Takes nothing and answers an empty list when no "AccessControl" is next; otherwise leaves the
// reader just past the block, where the index entry continues.
AccessControlList ServerSecurityDetector::readUserAcls(TokenReader& reader) const {
    AccessControlList acls;
    if (!reader.is("AccessControl")) return acls;
    reader.expect("AccessControl");
    while (reader.is("AccessRecord")) {
        reader.expect("AccessRecord");
        std::string identifier = reader.expectString("Identifier");
        // A repeated identifier keeps its last rights.
        acls[identifier] = reader.readInteger();
        reader.expectEndToken();
    }
    // From here to the end of the block everything is consumed but not kept, so only identifiers
    // and rights decide whether two lists are equal.
    skipInteger(reader, "ImpliedAccess");
    skipInteger(reader, "PartitionMask");
    if (reader.is("PartitionLocks")) {
        reader.expect("PartitionLocks");
        while (reader.is("PartitionLock")) reader.expectString("PartitionLock");
        reader.expectEndToken();
    }
    readAssociations(reader, nullptr);
    reader.expectEndToken();
    return acls;
}

std::map<std::string, AccessControlList> ServerSecurityDetector::readAclsFromIndexFile(const std::string& file) const {
    TokenReader reader(file.c_str(), true);
    std::map<std::string, AccessControlList> entries;
    if (reader.is("NextIndexString"))
        reader.expectString("NextIndexString");
    else
        reader.expectInteger("NextIndex");
    if (reader.is("UnclaimedIndex"))
        reader.expectString("UnclaimedIndex");
    else
        reader.expectInteger("Unclaimed");
    // Stops at the first token that is not "Index"; what follows is not read.
    while (reader.is("Index")) {
        std::string index = reader.expectString("Index");
        for (const char* name : {"TreeType", "Name", "Description"}) reader.expectString(name);
        skipInteger(reader, "V6Encoding");
        AccessControlList acls = readUserAcls(reader);
        skipInteger(reader, "SoftDeleted");
        skipInteger(reader, "Hidden");
        if (!acls.empty()) entries[index] = std::move(acls);
    }
    return entries;
}

std::set<Resource> ServerSecurityDetector::getUpdatedResourcesFromIxFiles(const std::string& oldFile,
                                                                          const std::string& newFile) const {
    const std::map<std::string, AccessControlList> before = readAclsFromIndexFile(oldFile);
    const std::map<std::string, AccessControlList> after = readAclsFromIndexFile(newFile);
    std::set<Resource> changed;
    for (const auto& entry : before) {
        auto now = after.find(entry.first);
        // Rights of 3 that become 1 count as changed, and so does an entry that is gone or has
        // lost its whole list, since neither is found in after.
        if (now == after.end() || now->second != entry.second) changed.insert(Resource(entry.first, NODE));
    }
    return changed;
}

}  // namespace ServerSecurity
