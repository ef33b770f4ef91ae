// Process-wide runtime information: the product version and build number,
// the kind of program running, the server instance id; and the per-user
// local data directory HOME/Vantrel/ORVEX/<name>. One instance, made on
// first use through Singleton<runtime_info>::Instance(), lives until exit.
#pragma once

#include <string>

// The one instance of T, made on first call, destroyed at process exit.
template <class T> class Singleton {
public:
    static T& Instance() {
        static T instance;
        return instance;
    }
};

// Program-variant flags; neither program of this system sets them.
extern int runAsOrvexnet;
extern int interopServer;

// The build's date and time: __DATE__, a blank, __TIME__.
extern const char main_compile_date[];

class runtime_info {
public:
    // Sets the product version to 9.5.0.7 when it is not valid yet.
    std::string getOrvexVersion() const;
    // Decimal major or minor number of the product version ("9" and "5"
    // before it is set).
    const char* getOrvexMajorVersion() const;
    const char* getOrvexMinorVersion() const;
    const char* getOrvexBuildNumber() const;  // "95191"
    std::string getOrvexExeVersion() const;
    std::string getMinLibVersion() const;
    std::string getServerVersion() const;

    std::string getOrvexdInstanceID() const;
    void setOrvexdInstanceID(const std::string& id);

    const char* getProgramName() const;  // pname, or "ORVEX"
    const char* getOrvexBuildDate() const;
    bool isOLESupported() const { return false; }
    // 0 unknown, 1 ORVEX, 2 server, 3 network variant, 4 kelvo, 5 tool,
    // 6 C API, 7 interop server, 8 URL protocol handler.
    int getAppVariantType() const;

private:
    std::string instanceId_;
};

// HOME/Vantrel/ORVEX/name, made level by level; "" on failure or without HOME.
std::string createLocalDirectory(const std::string& name);
// 2 when path exists, 0 when it was created (mode 0700), 3 when that failed.
int createDir(const std::string& path);
