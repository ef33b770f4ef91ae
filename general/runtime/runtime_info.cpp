/*
 * Answers questions about the running program from process-wide variables, and creates the user's
 * local data directory. Version getters read the global version objects. Only getOrvexVersion
 * fills one in, so the major and minor getters fall back to the build constants until then.
 * createLocalDirectory builds its path one level at a time through createDir and relies on its
 * result codes.
 */
#include "general/runtime/runtime_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "general/runtime/globals.h"
#include "general/runtime/product_version.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

int runAsOrvexnet = 0;
int interopServer = 0;

const char main_compile_date[] = __DATE__ " " __TIME__;

std::string runtime_info::getOrvexVersion() const {
    // The method is const yet writes a global: the first call stores the build's version, and a
    // valid version set earlier is kept.
    if (!orvexVersionID.isValid())
        orvexVersionID = ProductVersionID(OrvexMajorVersion, OrvexMinorVersion, OrvexReleaseVersion, OrvexPatchVersion);
    return orvexVersionID.getString();
}

const char* runtime_info::getOrvexMajorVersion() const {
    // Recomputed on each call: the product version may be set later.
    static char text[16];
    // The buffer is static, so the pointer stays usable, but a later call rewrites the text behind
    // it.
    snprintf(text, sizeof text, "%d", orvexVersionID.isValid() ? orvexVersionID.getMajor() : OrvexMajorVersion);
    return text;
}

const char* runtime_info::getOrvexMinorVersion() const {
    static char text[16];
    snprintf(text, sizeof text, "%d", orvexVersionID.isValid() ? orvexVersionID.getMinor() : OrvexMinorVersion);
    return text;
}

const char* runtime_info::getOrvexBuildNumber() const {
    static const std::string text = std::to_string(OrvexBuildNumber);
    return text.c_str();
}

std::string runtime_info::getOrvexExeVersion() const { return exeVersionID.getString(); }
std::string runtime_info::getMinLibVersion() const { return minLibVersionID.getString(); }
std::string runtime_info::getServerVersion() const { return orvexdVersionID.getString(); }

std::string runtime_info::getOrvexdInstanceID() const { return instanceId_; }
void runtime_info::setOrvexdInstanceID(const std::string& id) { instanceId_ = id; }

const char* runtime_info::getProgramName() const { return pname ? pname : "ORVEX"; }
const char* runtime_info::getOrvexBuildDate() const { return main_compile_date; }

int runtime_info::getAppVariantType() const {
    // The flags win over the program name, and runAsOrvexnet wins over interopServer. Names must
    // match exactly, including case.
    if (runAsOrvexnet) return 3;
    if (interopServer) return 7;
    if (!pname) return 0;
    static const struct {
        const char* name;
        int variant;
    } variants[] = {
        {"ORVEX_DB_SERVER", 2}, {"kelvo", 4}, {"ORVEX C API", 6}, {"TARQUEL", 5}, {"ORVEX", 1}, {"vembrat", 8},
    };
    for (const auto& v : variants)
        if (strcmp(pname, v.name) == 0) return v.variant;
    return 0;
}

int createDir(const std::string& path) {
    if (sys_unix_file_exists(path.c_str(), 0)) return 2;
    const char* error = sys_unix_create_directory(path.c_str(), nullptr, 0);
    if (!error) return 0;
    // The error text is given back to the interned-text table, since only the result code is
    // passed on.
    Str_Delete_Ex(nullptr, error);
    return 3;
}

std::string createLocalDirectory(const std::string& name) {
    const char* home = getenv("HOME");
    if (!home || !*home) return std::string();
    std::string path(home);
    for (const std::string& level : {std::string("Vantrel"), std::string("ORVEX"), name}) {
        path += "/";
        path += level;
        // Code 2, already there, counts as success, so repeated calls work. After a failure the
        // levels already made stay in place.
        if (createDir(path) == 3) return std::string();
    }
    return path;
}
