// The directory library over libldap. Sessions are owned here and closed only
// by nrdlib_uninitialize_lib; what callers hold (results, entries, values,
// error texts) are copies they release with the matching free call.
#include "server/directory/nrd_lib.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "general/runtime/crypto.h"

// An entry detached from libldap: the texts are copied out, so it outlives the LDAP message and
// the session it came from. Lower-cased names let valuesOf find an attribute in whatever case the
// directory spells it. The next link owns nothing; the NRDLibMessage at the head of a chain
// deletes its entries, and an entry handed out on its own must have a null link.
struct NRDLibEntry {
    std::string dn;
    // Attribute names lower-cased, values in the directory's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
    NRDLibEntry* next = nullptr;  // within a result
};

// Owns the whole chain, so entries reached through a result die with it; a caller that needs one
// longer takes a copy with nrdlib_copy_entry. The next link is read before the delete because it
// lies inside the entry being deleted.
struct NRDLibMessage {
    NRDLibEntry* first = nullptr;
    ~NRDLibMessage() {
        while (first) {
            NRDLibEntry* next = first->next;
            delete first;
            first = next;
        }
    }
};

// A session must stay at one address, because info points into its url and base; that is why
// sessions are held by pointer. The destructor also cleans up after an open that failed half way,
// and ld is still null when the failure came before ldap_initialize.
struct NRDLibSession {
    LDAP* ld = nullptr;
    bool bound = false;
    std::string url, base, lastError;
    NRDLibInfo info{};
    ~NRDLibSession() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

namespace {

const char kObjectId[] = "nrdFullyQualifiedObjectId";
const char kApplicationClass[] = "nrdApplication";
const char kFacilityClass[] = "nrdFacility";

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The characters are overwritten first, because clear only resets the length and leaves the old
// bytes in the buffer.
void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Process-wide state. The settings wait here until open reads them, so a change affects only
// sessions opened later. The last error is not part of reset and can still be read after the
// library is closed.
struct Library {
    bool started = false;
    std::string certDir, bindDN, bindPassword, baseDN, lastError;
    std::vector<std::unique_ptr<NRDLibSession>> sessions;

    void reset() {
        sessions.clear();
        wipe(bindPassword);
        certDir.clear();
        bindDN.clear();
        baseDN.clear();
        started = false;
    }
};

Library& library() {
    static Library instance;
    return instance;
}

std::string lowerCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Answers null for whatever has no attribute name here. The DN is such a case:
// nrdlib_get_entry_vals handles it separately, and nrdlib_modify_ext_s refuses it.
const char* attributeName(int attr) {
    switch (attr) {
    case NRDLIB_ATTR_OBJECT_ID: return kObjectId;
    case NRDLIB_ATTR_BASE_URL: return "nrdBaseURL";
    case NRDLIB_ATTR_FACILITY_TYPE: return "nrdFacilityType";
    case NRDLIB_ATTR_FACILITY_STATUS: return "nrdFacilityStatus";
    default: return nullptr;
    }
}

// Records the failure as the session's and the library's last error and
// answers the code. The text is libldap's for the code and the server's
// diagnostic message, or the given detail.
int fail(NRDLibSession* session, int code, const char* detail = nullptr) {
    std::string text = ldap_err2string(code);
    char* diagnostic = nullptr;
    // The diagnostic message belongs to the latest operation on the handle, so it is fetched only
    // when the caller gives no detail of its own, as for checks made before any request was sent.
    if (!detail && session && session->ld &&
        ldap_get_option(session->ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
        if (*diagnostic) text += std::string(": ") + diagnostic;
        ldap_memfree(diagnostic);
    }
    if (detail) text += std::string(": ") + detail;
    if (session) {
        session->lastError = text;
        // A lost server marks the session as unbound, and nrdlib_get_connection_status reports it
        // as not connected from then on. Other failures leave the session in use.
        if (code == LDAP_SERVER_DOWN) session->bound = false;
    }
    // The library keeps the text too, because a session that fails to open is destroyed together
    // with its own text and leaves the caller no handle to ask.
    library().lastError = text;
    return code;
}

// The same limit serves for connecting, for waiting on answers and for each search.
struct timeval timeLimit() {
    struct timeval limit {};
    limit.tv_sec = NRDLIB_TIMEOUT_SECONDS;
    return limit;
}

// A version 4 UUID in its usual text form, empty when no random bytes came.
std::string newUUID() {
    unsigned char bytes[16];
    try {
        ORVEXCrypt::getInstance()->RAND_bytes(bytes, sizeof bytes);
    } catch (...) {
        return std::string();
    }
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xab becomes 0x4b, and 0xff becomes 0xbf. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // The size is 32 digits, 4 dashes and a terminator. Each snprintf writes two digits and a
    // terminator that the next character overwrites; the last one lands in text[36]. Dashes before
    // bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    char text[37];
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        out += std::snprintf(out, 3, "%02x", bytes[i]);
    }
    return std::string(text, 36);
}

// Escapes a value for a search filter.
bool filterValue(const std::string& value, std::string& out) {
    // Escaping keeps characters such as the asterisk and parentheses from being read as filter
    // syntax: a*b becomes a\2ab. An empty value has nothing to escape and succeeds with an empty
    // output.
    out.clear();
    if (value.empty()) return true;
    struct berval in {
        value.size(), const_cast<char*>(value.data())
    };
    struct berval escaped {
        0, nullptr
    };
    if (ldap_bv2escaped_filter_value(&in, &escaped) != 0 || !escaped.bv_val) return false;
    out.assign(escaped.bv_val, escaped.bv_len);
    ber_memfree(escaped.bv_val);
    return true;
}

// "nrdFullyQualifiedObjectId=<id>,<parent>" with the id escaped as a DN value.
bool childDN(const std::string& id, const std::string& parent, std::string& out) {
    // libldap formats the first component, so a comma or plus sign inside the id is escaped and
    // cannot start a new component. Id 42 under dc=x gives nrdFullyQualifiedObjectId=42,dc=x. The
    // structures point at the caller's id and at local arrays, so only the text from ldap_dn2bv is
    // freed. The parent is appended unchanged and must already be a DN.
    out.clear();
    LDAPAVA ava{};
    ava.la_attr.bv_val = const_cast<char*>(kObjectId);
    ava.la_attr.bv_len = sizeof kObjectId - 1;
    ava.la_value.bv_val = const_cast<char*>(id.data());
    ava.la_value.bv_len = id.size();
    ava.la_flags = LDAP_AVA_STRING;
    LDAPAVA* rdn[] = {&ava, nullptr};
    LDAPRDN dn[] = {rdn, nullptr};
    struct berval text {
        0, nullptr
    };
    if (ldap_dn2bv(dn, &text, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !text.bv_val) return false;
    out.assign(text.bv_val, text.bv_len);
    ber_memfree(text.bv_val);
    if (!parent.empty()) out += "," + parent;
    return true;
}

bool validDN(const std::string& dn) {
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
    ldap_dnfree(parsed);
    return true;
}

// A host name or an address: nothing that could change the URL it goes into.
bool validHost(const char* host) {
    // Space and comma are among the refused characters because ldap_initialize accepts a list of
    // URLs, and slash and question mark because they would begin further URL parts. The colon is
    // allowed for IPv6 addresses, which open puts in brackets.
    if (!host || !*host) return false;
    for (const char* c = host; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr(".-_:", *c)) return false;
    return true;
}

// The caller owns the entry returned. An attribute without values is kept with an empty list, and
// if libldap gives no DN the text stays empty, which facility creation and removal later refuse.
NRDLibEntry* copyEntry(LDAP* ld, LDAPMessage* message) {
    auto entry = std::make_unique<NRDLibEntry>();
    if (char* dn = ldap_get_dn(ld, message)) {
        entry->dn = dn;
        ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* name = ldap_first_attribute(ld, message, &ber); name; name = ldap_next_attribute(ld, message, ber)) {
        std::vector<std::string> values;
        if (struct berval** found = ldap_get_values_len(ld, message, name)) {
            for (struct berval** v = found; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
            ldap_value_free_len(found);
        }
        entry->attributes.emplace_back(lowerCased(name), std::move(values));
        ldap_memfree(name);
    }
    // The element only walks through the message's own buffer, so the 0 tells ber_free to leave
    // that buffer alone.
    if (ber) ber_free(ber, 0);
    return entry.release();
}

int search(NRDLibSession* session, const std::string& base, int scope, const std::string& filter,
           const char* const* attrs, LDAPMessage** found) {
    // No size limit is requested, but the directory may apply its own. libldap can hand back a
    // message together with an error code, so callers free what was found whatever the code is.
    struct timeval limit = timeLimit();
    *found = nullptr;
    return ldap_search_ext_s(session->ld, base.c_str(), scope, filter.c_str(), const_cast<char**>(attrs), 0, nullptr,
                             nullptr, &limit, 0, found);
}

// Adds an entry; the attributes' empty values are left out, and so is an
// attribute left with none.
int addEntry(NRDLibSession* session, const std::string& dn, const Attributes& attributes) {
    // The request is a chain of pointers: mods into pointers, pointers into values, and values
    // into the strings of the attributes argument. An inner list is filled completely before
    // addresses into it are taken, and all of them must live until ldap_add_ext_s returns.
    std::vector<LDAPMod> mods;
    std::vector<std::vector<struct berval>> values;
    std::vector<std::vector<struct berval*>> pointers;
    mods.reserve(attributes.size());
    values.reserve(attributes.size());
    pointers.reserve(attributes.size());
    for (const auto& attribute : attributes) {
        values.emplace_back();
        for (const std::string& v : attribute.second)
            if (!v.empty()) values.back().push_back({v.size(), const_cast<char*>(v.data())});
        // LDAP does not allow an attribute without values in an add request. Dropping it lets a
        // facility with an empty base URL be created, just without that attribute.
        if (values.back().empty()) {
            values.pop_back();
            continue;
        }
        pointers.emplace_back();
        for (struct berval& v : values.back()) pointers.back().push_back(&v);
        pointers.back().push_back(nullptr);
        LDAPMod mod{};
        mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(attribute.first.c_str());
        mod.mod_bvalues = pointers.back().data();
        mods.push_back(mod);
    }
    std::vector<LDAPMod*> list;
    // Addresses of the mods are taken only now that the vector has stopped growing.
    for (LDAPMod& mod : mods) list.push_back(&mod);
    list.push_back(nullptr);
    const int rc = ldap_add_ext_s(session->ld, dn.c_str(), list.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS ? rc : fail(session, rc);
}

// The entry as added: its DN and the non-empty values.
NRDLibEntry* entryOf(const std::string& dn, const Attributes& attributes) {
    // Built from what was sent, not read back, so attributes the directory adds by itself are
    // missing. Empty values must be left out here just as in addEntry, or the copy would show
    // values the directory does not have.
    auto entry = std::make_unique<NRDLibEntry>();
    entry->dn = dn;
    for (const auto& attribute : attributes) {
        std::vector<std::string> values;
        for (const std::string& v : attribute.second)
            if (!v.empty()) values.push_back(v);
        if (!values.empty()) entry->attributes.emplace_back(lowerCased(attribute.first), std::move(values));
    }
    return entry.release();
}

const std::vector<std::string>* valuesOf(const NRDLibEntry* entry, const std::string& name) {
    // The pointer returned leads into the entry and is valid only as long as the entry is.
    const std::string key = lowerCased(name);
    for (const auto& attribute : entry->attributes)
        if (attribute.first == key) return &attribute.second;
    return nullptr;
}

// The base DN a session works under: the setting, else the first naming
// context the directory names.
int findBase(NRDLibSession* session) {
    const std::string& wanted = library().baseDN;
    if (!wanted.empty()) {
        // Checking the syntax here reports a malformed setting under its own name when the session
        // is opened, not as a failure of the first search.
        if (!validDN(wanted)) return fail(session, LDAP_INVALID_DN_SYNTAX, "nrdBaseDN");
        session->base = wanted;
        return LDAP_SUCCESS;
    }
    // The entry with the empty DN, read at base scope, describes the server itself. Its
    // namingContexts is an operational attribute, which servers return only when asked for it by
    // name. When there are several contexts the first is taken.
    const char* attrs[] = {"namingContexts", nullptr};
    LDAPMessage* found = nullptr;
    const int rc = search(session, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &found);
    if (rc == LDAP_SUCCESS)
        if (LDAPMessage* root = ldap_first_entry(session->ld, found))
            if (struct berval** contexts = ldap_get_values_len(session->ld, root, "namingContexts")) {
                if (contexts[0]) session->base.assign(contexts[0]->bv_val, contexts[0]->bv_len);
                ldap_value_free_len(contexts);
            }
    if (found) ldap_msgfree(found);
    if (rc != LDAP_SUCCESS) return fail(session, rc);
    if (session->base.empty()) return fail(session, LDAP_NO_SUCH_OBJECT, "the directory names no naming context");
    return LDAP_SUCCESS;
}

// On failure the code is returned and the half-open session is left to the caller, whose
// unique_ptr closes it. The bound flag is set last, so a session that could not find its base
// never counts as connected.
int open(NRDLibSession* session, const char* host, int port, int tls) {
    Library& lib = library();
    if (!validHost(host)) return fail(session, LDAP_PARAM_ERROR, "invalid directory host name");
    if (port == 0) port = tls ? 636 : 389;
    if (port < 1 || port > 65535) return fail(session, LDAP_PARAM_ERROR, "invalid directory port number");
    const bool literal = std::strchr(host, ':') != nullptr;
    session->url = std::string(tls ? "ldaps://" : "ldap://") + (literal ? "[" : "") + host + (literal ? "]" : "") +
                   ":" + std::to_string(port);
    int rc = ldap_initialize(&session->ld, session->url.c_str());
    if (rc != LDAP_SUCCESS) return fail(session, rc);
    const int version = LDAP_VERSION3;
    struct timeval limit = timeLimit();
    ldap_set_option(session->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals on, libldap would follow them to other servers by itself.
    ldap_set_option(session->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(session->ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(session->ld, LDAP_OPT_TIMEOUT, &limit);
    // The new-context option has to come last, because it builds the TLS context from the settings
    // made before it; its 0 asks for a client context. A setting that libldap refuses ends the
    // open instead of being passed over.
    if (tls) {
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        const int client = 0;
        if (ldap_set_option(session->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
            (!lib.certDir.empty() &&
             ldap_set_option(session->ld, LDAP_OPT_X_TLS_CACERTDIR, lib.certDir.c_str()) != LDAP_OPT_SUCCESS) ||
            ldap_set_option(session->ld, LDAP_OPT_X_TLS_NEWCTX, &client) != LDAP_OPT_SUCCESS)
            return fail(session, LDAP_CONNECT_ERROR, "TLS settings refused");
    }
    // An empty DN binds anonymously, whatever the password.
    const bool anonymous = lib.bindDN.empty();
    struct berval password {
        anonymous ? 0 : lib.bindPassword.size(), const_cast<char*>(lib.bindPassword.c_str())
    };
    rc = ldap_sasl_bind_s(session->ld, anonymous ? "" : lib.bindDN.c_str(), LDAP_SASL_SIMPLE, &password, nullptr,
                          nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return fail(session, rc);
    if ((rc = findBase(session)) != LDAP_SUCCESS) return rc;
    session->bound = true;
    // These pointers lead into the session's own strings, which are complete by now and not
    // changed afterwards, so info stays valid as long as the session does.
    session->info.serverURL = session->url.c_str();
    session->info.baseDN = session->base.c_str();
    return LDAP_SUCCESS;
}

char* copyText(const std::string& text) {
    // Allocated with malloc because the matching release functions use std::free. The extra byte
    // takes the terminator, and a failed allocation gives null.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

int nrdlib_initialize_lib() {
    library().started = true;
    return 0;
}

// Every session and info pointer handed out before is dangling after this, so callers must drop
// theirs. Results and copied entries do not depend on it. A new start needs the settings to be
// made again.
int nrdlib_uninitialize_lib() {
    library().reset();
    return 0;
}

void nrdlib_setcertdb_path(const char* path) { library().certDir = path ? path : ""; }

// The old password is wiped before the new one is stored, because assigning a shorter one could
// leave the end of the old one in the buffer. A null password leaves it empty.
void nrdlib_setbind_identity(const char* dn, const char* password) {
    Library& lib = library();
    lib.bindDN = dn ? dn : "";
    wipe(lib.bindPassword);
    if (password) lib.bindPassword = password;
}

void nrdlib_setbase_dn(const char* dn) { library().baseDN = dn ? dn : ""; }

// Each successful call opens a further session; none is reused. The pointer stays valid while the
// list grows, because the list holds pointers and the sessions do not move. After a failure the
// reason is available only by asking nrdlib_get_last_error with a null session.
NRDLibSession* nrdlib_getsession_context(const char* host, int port, NRDLibInfo** info, int tls) {
    if (info) *info = nullptr;
    auto session = std::make_unique<NRDLibSession>();
    if (!library().started) {
        fail(session.get(), LDAP_LOCAL_ERROR, "the directory library is not initialised");
        return nullptr;
    }
    if (open(session.get(), host, port, tls) != LDAP_SUCCESS) return nullptr;
    if (info) *info = &session->info;
    library().sessions.push_back(std::move(session));
    return library().sessions.back().get();
}

// Reads the flag without contacting the server, so a lost server shows only after a call on the
// session has failed.
int nrdlib_get_connection_status(NRDLibSession* session) {
    if (!session) return LDAP_SERVER_DOWN;
    return session->bound ? NRDLIB_CONNECTED : NRDLIB_NOT_CONNECTED;
}

// The filter argument is not an LDAP filter. An application search takes the bare id; a facility
// search takes name=id and uses what follows the first equals sign, so an id may itself contain
// one. Both look one level down: applications directly under the base, facilities directly under
// their application.
int nrdlib_search_ext_s(NRDLibSession* session, const char* filter, int kind, NRDLibMessage** result) {
    if (result) *result = nullptr;
    if (!session || !session->ld) return fail(session, LDAP_SERVER_DOWN, "no session");
    if (!filter || !result) return fail(session, LDAP_PARAM_ERROR, "no filter");
    std::string base, text;
    switch (kind) {
    case NRDLIB_SEARCH_APPLICATION: {
        std::string id;
        if (!filterValue(filter, id)) return fail(session, LDAP_FILTER_ERROR, "the ID cannot be escaped");
        base = session->base;
        text = std::string("(&(objectClass=") + kApplicationClass + ")(" + kObjectId + "=" + id + "))";
        break;
    }
    case NRDLIB_SEARCH_FACILITIES: {
        const char* equals = std::strchr(filter, '=');
        if (!equals || !childDN(equals + 1, session->base, base))
            return fail(session, LDAP_PARAM_ERROR, "no repository ID in the filter");
        text = std::string("(objectClass=") + kFacilityClass + ")";
        break;
    }
    default: return fail(session, LDAP_PARAM_ERROR, "unknown search kind");
    }
    LDAPMessage* found = nullptr;
    int rc = search(session, base, LDAP_SCOPE_ONELEVEL, text, nullptr, &found);
    // Facilities of an application the directory does not know: none.
    if (rc == LDAP_NO_SUCH_OBJECT && kind == NRDLIB_SEARCH_FACILITIES) rc = LDAP_SUCCESS;
    // Entries are copied even when the code is an error, so a search cut off at the size limit
    // returns code 4 together with the entries that arrived.
    auto copied = std::make_unique<NRDLibMessage>();
    // The tail is the link to fill next, first the head and then each entry's own link. This keeps
    // the directory's order without treating the first entry specially.
    NRDLibEntry** tail = &copied->first;
    for (LDAPMessage* m = found ? ldap_first_entry(session->ld, found) : nullptr; m;
         m = ldap_next_entry(session->ld, m)) {
        *tail = copyEntry(session->ld, m);
        tail = &(*tail)->next;
    }
    if (found) ldap_msgfree(found);
    // Without entries the caller's result stays null, also on success; nrdlib_first_entry and
    // nrdlib_nrdmessage_free accept that.
    if (copied->first) *result = copied.release();
    return rc == LDAP_SUCCESS ? rc : fail(session, rc);
}

// The return value and the entry written out are the same pointer. It belongs to the result and
// must not be freed on its own.
NRDLibEntry* nrdlib_first_entry(NRDLibSession*, NRDLibEntry** entry, NRDLibMessage* result) {
    NRDLibEntry* first = result ? result->first : nullptr;
    if (entry) *entry = first;
    return first;
}

NRDLibEntry* nrdlib_next_entry(NRDLibSession*, NRDLibEntry** entry, NRDLibEntry* cursor) {
    NRDLibEntry* next = cursor ? cursor->next : nullptr;
    if (entry) *entry = next;
    return next;
}

void nrdlib_nrdmessage_free(NRDLibMessage* result) { delete result; }

char** nrdlib_get_entry_vals(const NRDLibEntry* entry, int attr) {
    if (!entry) return nullptr;
    // The DN is not an attribute, so it is wrapped in a list of one to share the copying below.
    // The list is declared out here because values may still point at it after the branch.
    std::vector<std::string> dn;
    const std::vector<std::string>* values = nullptr;
    if (attr == NRDLIB_ATTR_DN) {
        dn.push_back(entry->dn);
        values = &dn;
    } else if (const char* name = attributeName(attr)) {
        values = valuesOf(entry, name);
    }
    if (!values || values->empty()) return nullptr;
    // The zeroed extra slot ends the list. Because unfilled slots are null as well,
    // nrdlib_free_values can also release a list whose copying failed half way.
    char** list = static_cast<char**>(std::calloc(values->size() + 1, sizeof(char*)));
    if (!list) return nullptr;
    for (size_t i = 0; i < values->size(); ++i)
        if (!(list[i] = copyText((*values)[i]))) {
            nrdlib_free_values(list);
            return nullptr;
        }
    return list;
}

void nrdlib_free_values(char** values) {
    if (!values) return;
    for (char** v = values; *v; ++v) std::free(*v);
    std::free(values);
}

NRDLibEntry* nrdlib_copy_entry(const NRDLibEntry* entry) {
    if (!entry) return nullptr;
    NRDLibEntry* copy = new NRDLibEntry(*entry);
    // The copied link would still lead into the result, which may be freed long before this copy.
    copy->next = nullptr;
    return copy;
}

void nrdlib_free_entry(NRDLibEntry* entry) { delete entry; }

// A null or empty id gets a new UUID. The DN is derived from the id, so adding an application
// under an id that exists already fails and leaves the existing entry as it was.
NRDLibEntry* nrdlib_register_application_server(NRDLibSession* session, int type, const char* id,
                                                const char* const* values) {
    if (!session || !session->ld) {
        fail(session, LDAP_SERVER_DOWN, "no session");
        return nullptr;
    }
    const std::string objectId = id && *id ? std::string(id) : newUUID();
    std::string dn;
    if (objectId.empty() || !childDN(objectId, session->base, dn)) {
        fail(session, LDAP_PARAM_ERROR, "no repository ID");
        return nullptr;
    }
    Attributes attributes = {
        {"objectClass", {kApplicationClass}},
        {kObjectId, {objectId}},
        {"nrdApplicationType", {std::to_string(type)}},
    };
    const char* names[] = {"nrdDatabaseId", "nrdDatabaseName"};
    // Values are matched to names by position and a null ends them, so the database ID cannot be
    // left out with a null while a name is given; an empty text does that, since addEntry drops
    // it.
    for (size_t i = 0; values && i < 2 && values[i]; ++i) attributes.push_back({names[i], {values[i]}});
    if (addEntry(session, dn, attributes) != LDAP_SUCCESS) return nullptr;
    return entryOf(dn, attributes);
}

NRDLibEntry* nrdlib_add_application_facility(NRDLibSession* session, const NRDLibEntry* application,
                                             const char* baseURL, unsigned long facilityClass, int kind) {
    if (!session || !session->ld) {
        fail(session, LDAP_SERVER_DOWN, "no session");
        return nullptr;
    }
    // These texts must equal the facility type constants of the directory client, which finds
    // facilities by comparing the stored type with them. With a different text a facility would be
    // created but never found again.
    const char* type = kind == NRDLIB_FACILITY_RICH_CLIENT   ? "FACILITY_RICH_CLIENT"
                       : kind == NRDLIB_FACILITY_WEB_SERVICE ? "FACILITY_APPLICATION_INTERNAL_1"
                                                             : nullptr;
    if (!type || !application || application->dn.empty()) {
        fail(session, LDAP_PARAM_ERROR, type ? "no application entry" : "unknown facility kind");
        return nullptr;
    }
    // A facility has its own UUID and lies directly below its application, which is where the
    // facility search looks. It is created with status ON, so it counts as online from the start.
    const std::string objectId = newUUID();
    std::string dn;
    if (objectId.empty() || !childDN(objectId, application->dn, dn)) {
        fail(session, LDAP_PARAM_ERROR, "no facility ID");
        return nullptr;
    }
    const Attributes attributes = {
        {"objectClass", {kFacilityClass}},
        {kObjectId, {objectId}},
        {"nrdFacilityType", {type}},
        {"nrdFacilityClass", {std::to_string(facilityClass)}},
        {"nrdBaseURL", {baseURL ? baseURL : ""}},
        {"nrdFacilityStatus", {"ON"}},
    };
    if (addEntry(session, dn, attributes) != LDAP_SUCCESS) return nullptr;
    return entryOf(dn, attributes);
}

int nrdlib_modify_ext_s(NRDLibSession* session, const char* dn, int operation, int attr, const char* const* values) {
    if (!session || !session->ld) return fail(session, LDAP_SERVER_DOWN, "no session");
    const char* name = attributeName(attr);
    if (operation != NRDLIB_MODIFY_REPLACE) return fail(session, LDAP_PARAM_ERROR, "unknown modify operation");
    if (!name) return fail(session, LDAP_PARAM_ERROR, "the attribute cannot be modified");
    // An empty DN is what a lookup without a match leaves in the record. Answering here keeps the
    // change from being sent to the server's own root entry.
    if (!dn || !*dn) return fail(session, LDAP_NO_SUCH_OBJECT, "no entry to modify");
    // Empty texts are skipped. If none remain, the list sent holds only its ending null, and a
    // replace without values deletes the attribute. The addresses for the second list are taken
    // after the first is complete, since growth would move its elements.
    std::vector<struct berval> list;
    for (const char* const* v = values; v && *v; ++v)
        if (**v) list.push_back({std::strlen(*v), const_cast<char*>(*v)});
    std::vector<struct berval*> pointers;
    for (struct berval& v : list) pointers.push_back(&v);
    pointers.push_back(nullptr);
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = const_cast<char*>(name);
    mod.mod_bvalues = pointers.data();
    LDAPMod* mods[] = {&mod, nullptr};
    const int rc = ldap_modify_ext_s(session->ld, dn, mods, nullptr, nullptr);
    return rc == LDAP_SUCCESS ? rc : fail(session, rc);
}

// Removes the entry and what lies below it with one delete request after another. The first
// failure stops the loop, and entries deleted up to then stay deleted.
int nrdlib_remove_object_entry(NRDLibSession* session, const NRDLibEntry* entry) {
    if (!session || !session->ld) return fail(session, LDAP_SERVER_DOWN, "no session");
    if (!entry || entry->dn.empty()) return fail(session, LDAP_NO_SUCH_OBJECT, "no entry to remove");
    // The directory deletes leaves only: children first. A child's DN is its
    // own RDN before its parent's, so the longer DNs go first.
    const char* attrs[] = {LDAP_NO_ATTRS, nullptr};
    LDAPMessage* found = nullptr;
    // The subtree scope includes the entry itself, which has the shortest DN and is therefore
    // deleted last. Only DNs are needed, so no attributes are requested.
    int rc = search(session, entry->dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, &found);
    std::vector<std::string> dns;
    for (LDAPMessage* m = found ? ldap_first_entry(session->ld, found) : nullptr; m;
         m = ldap_next_entry(session->ld, m))
        if (char* dn = ldap_get_dn(session->ld, m)) {
            dns.emplace_back(dn);
            ldap_memfree(dn);
        }
    if (found) ldap_msgfree(found);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return fail(session, rc);
    std::stable_sort(dns.begin(), dns.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dn : dns)
        if ((rc = ldap_delete_ext_s(session->ld, dn.c_str(), nullptr, nullptr)) != LDAP_SUCCESS)
            return fail(session, rc);
    return LDAP_SUCCESS;
}

// A success does not clear the text, so it is meaningful only directly after a failure. No
// recorded error and a failed copy both give -1 with a null text; otherwise the caller owns the
// copy and releases it with nrdlib_memfree.
int nrdlib_get_last_error(NRDLibSession* session, char** text) {
    if (!text) return -1;
    const std::string& last = session ? session->lastError : library().lastError;
    *text = last.empty() ? nullptr : copyText(last);
    return *text ? 0 : -1;
}

void nrdlib_memfree(void* memory) { std::free(memory); }
