// Command-line options, the option store and setting lookups.
#include "general/runtime/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "general/runtime/globals.h"
#include "general/runtime/runtime_info.h"
#include "general/runtime/skiplist.h"
#include "general/runtime/str.h"

int getOptIndex = 0;

namespace {

// Keys and values are interned texts owned by the store.
SKIP_Item_* env = nullptr;

// Keys compare by content, so a lookup may pass any pointer to the same text, not just the
// interned one.
int compareKeys(long a, long b) { return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)); }

SKIP_Item_* store() {
    // Created on first use; after endOpts the next call starts with an empty store.
    if (!env) env = Skip_CreateM(compareKeys, 5);
    return env;
}

std::string upperCased(std::string text) {
    // Only the ASCII letters change, whatever the locale.
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// True when word is, ignoring case, a prefix of name.
bool isPrefixOf(const char* word, const char* name) {
    size_t length = strlen(word);
    return length <= strlen(name) && strncasecmp(word, name, length) == 0;
}

// The stored value of key, or null.
const char* storeFind(const std::string& key) {
    long value = 0;
    if (!Skip_Find(store(), reinterpret_cast<long>(key.c_str()), &value)) return nullptr;
    // This pointer still belongs to the store; getEnvLiteral interns it again to give its caller a
    // separate reference.
    return reinterpret_cast<const char*>(value);
}

// Puts key and value into the store, replacing an earlier value, and
// answers the stored value.
char* storePut(const std::string& key, const char* value) {
    char* storedKey = Str_Save_Ex(nullptr, key.c_str());
    // The new value is taken before the old one is released, so storing the same text again does
    // not drop its last reference in between.
    char* storedValue = Str_Save_Ex(nullptr, value);
    SKIP_Node_* node = nullptr;
    // A zero answer means that the key is already there and node is its entry. The entry keeps its
    // own key, so only the value is swapped and the extra key reference is given back.
    if (!Skip_Put(store(), reinterpret_cast<long>(storedKey), reinterpret_cast<long>(storedValue), &node)) {
        Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(node->value));
        node->value = reinterpret_cast<long>(storedValue);
        Str_Delete_Ex(nullptr, storedKey);
    }
    return storedValue;
}

char* interned(const char* text) { return text ? Str_Save_Ex(nullptr, text) : nullptr; }

// Shaped as a Skip_Apply callback for endOpts; removeOpt calls it directly for a single entry.
void releaseEntry(long key, long value, void*) {
    Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(value));
    Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(key));
}

}  // namespace

int getOpt(int argc, char* const* argv, const char* prefix, const getOptTable* table, char** value, int ignoreUnknown) {
    store();
    if (value) *value = nullptr;
    const char* programPrefix = prefix ? prefix : "";
    // A caller can set a negative position to start again at argument 1.
    if (getOptIndex < 0) getOptIndex = 0;
    // Steps over the program name on the first call and over the last word used on later ones. At
    // the end the position is pinned to argc, so further calls keep answering -1.
    if (++getOptIndex >= argc) {
        getOptIndex = argc;
        return -1;
    }
    const char* word = argv[getOptIndex];
    // A lone "-" or "/" counts as a plain word as well.
    if (!word || (word[0] != '-' && word[0] != '/') || word[1] == '\0') {
        // A plain word ends the options; nothing after it is read as one.
        getOptIndex = argc;
        return -1;
    }
    const char* option = word + 1;
    const getOptTable* match = nullptr;
    // A single letter is compared with the codes only, and case matters; longer words are compared
    // with the long names only, ignoring case.
    if (option[1] == '\0') {
        if (option[0] == 'h') usageOpts(programPrefix, table);
        for (const getOptTable* row = table; row && row->code; ++row) {
            if (row->code == static_cast<unsigned char>(option[0])) {
                match = row;
                break;
            }
        }
    } else {
        // Help is tried before the table, so "-he" shows the usage and a row named "heap" needs at
        // least "-hea".
        if (isPrefixOf(option, "help")) usageOpts(programPrefix, table);
        for (const getOptTable* row = table; row && row->code; ++row) {
            if (!row->name || !isPrefixOf(option, row->name)) continue;
            // An exact match ends the loop, so a name that begins another must come first in the
            // table. With "port" before "portal", "-port" is accepted; in the reverse order it is
            // reported as ambiguous.
            if (match) {
                fprintf(stderr, "-E- %s: command line parameter \"-%s\" is ambiguous (%s/%s)\n", programPrefix, option,
                        row->name, match->name);
                exit(1);
            }
            match = row;
            if (strcasecmp(option, row->name) == 0) break;
        }
    }
    if (!match) {
        // The word after an unknown option is not skipped: the next call looks at it, and a plain
        // word there ends the options.
        if (ignoreUnknown) return 0;
        fprintf(stderr, "-E- %s: unknown command line parameter \"-%s\"\n", programPrefix, option);
        exit(1);
    }
    if (!match->hasArg) return match->code;
    if (++getOptIndex >= argc) {
        getOptIndex = argc;
        return -1;
    }
    // The key is built from the long name even when the letter was typed: prefix "orvex" and name
    // "certdb" give "ORVEXCERTDB", the form getEnvLiteral looks up.
    std::string key = upperCased(std::string(programPrefix) + (match->name ? match->name : ""));
    char* stored = storePut(key, argv[getOptIndex]);
    if (value) *value = stored;
    return match->code;
}

void usageOpts(const char* prefix, const getOptTable* table) {
    usageOptsList(prefix, table);
    exit(0);
}

void usageOptsList(const char* prefix, const getOptTable* table) {
    fprintf(stderr, "-I- %s: legal command line parameters:\n", prefix ? prefix : "");
    for (const getOptTable* row = table; row && row->code; ++row) {
        std::string name = lowerCased(row->name ? row->name : "");
        const char* hint = row->hasArg ? "[string]" : "";
        // Codes of 128 and more have no letter form.
        if (row->code >= 128 || row->code < 0)
            fprintf(stderr, "\t-%s %s\n", name.c_str(), hint);
        else
            fprintf(stderr, "\t-%c -%s %s\n", row->code, name.c_str(), hint);
    }
}

char* getEnvLiteral(const char* name, int raw) {
    store();
    if (!name) return nullptr;
    // Here the name is used exactly as given, with neither prefix nor change of case.
    if (raw || !pident) {
        if (const char* value = storeFind(name)) return interned(value);
        return sys_unix_get_env_literal(name);
    }
    // With pident "ORVEX", the names "certdb" and "ORVEXcertdb" both lead to the key
    // "ORVEXCERTDB". The prefix itself is recognised only in its exact case.
    const bool prefixed = strncmp(name, pident, strlen(pident)) == 0;
    std::string key = upperCased(prefixed ? std::string(name) : std::string(pident) + name);
    if (const char* value = storeFind(key)) return interned(value);
    // The environment is asked with the caller's spelling, not with the upper-case key.
    if (char* value = sys_unix_get_env(name)) return value;
    // When LOCALDATA is set nowhere, a directory is created and its path is put into the
    // environment, where later calls find it instead of creating another.
    if (strcmp(name, "LOCALDATA") == 0) {
        std::string path = createLocalDirectory("Temp");
        if (path.empty()) return Str_NullStr;
        sys_unix_put_env("LOCALDATA", path.c_str());
        return interned(path.c_str());
    }
    return nullptr;
}

char* getCertDBEnvLiteral() {
    if (char* value = getEnvLiteral("certdb", 0)) return value;
    return getEnvLiteral("HOME", 0);
}

char* sys_unix_get_env(const char* name) {
    if (!name) return nullptr;
    if (!pident) return sys_unix_get_env_literal(name);
    const size_t prefixLength = strlen(pident);
    // The prefixed variable wins either way: "ORVEXHOME" and "HOME" both try ORVEXHOME first and
    // then HOME.
    if (strncmp(name, pident, prefixLength) == 0) {
        if (char* value = sys_unix_get_env_literal(name)) return value;
        return sys_unix_get_env_literal(name + prefixLength);
    }
    std::string withPrefix = std::string(pident) + name;
    if (char* value = sys_unix_get_env_literal(withPrefix.c_str())) return value;
    return sys_unix_get_env_literal(name);
}

char* sys_unix_get_env_literal(const char* name) {
    if (!name || !*name) return nullptr;
    // The text getenv points at can change with the environment, so the caller gets an interned
    // reference instead.
    return interned(getenv(name));
}

int sys_unix_put_env(const char* name, const char* value) {
    std::string text = std::string(name ? name : "") + "=" + (value ? value : "");
    // The environment points into the text, so this reference is never released.
    return putenv(Str_Save_Ex(nullptr, text.c_str()));
}

int removeOpt(const char* key) {
    // Tests env directly, so that a removal does not create a store.
    if (!key || !env) return 0;
    long value = 0;
    if (!Skip_Find(env, reinterpret_cast<long>(key), &value)) return 0;
    // The store's own key pointer: the interned table hands out one pointer per text.
    char* storedKey = Str_Save_Ex(nullptr, key);
    // The entry goes first, while its key text is still alive. releaseEntry then drops the store's
    // two references, and the last call drops the one taken just above.
    Skip_DeleteEntry(env, reinterpret_cast<long>(key));
    releaseEntry(reinterpret_cast<long>(storedKey), value, nullptr);
    Str_Delete_Ex(nullptr, storedKey);
    return 1;
}

void endOpts() {
    if (!env) return;
    // Skip_Delete is given no callbacks, so the texts are released first, while the list can still
    // be walked.
    Skip_Apply(env, releaseEntry, nullptr);
    Skip_Delete(env);
    env = nullptr;
}
