// Every TLS setting of one process: the key database (keyring) and its
// password (stash) file, the certificate label, the cipher specification,
// the PKCS#11 token settings, the handshake time-out, whether a server's
// secure mode is on and, for a client, the certificate labels still to be
// tried. Built once, checked with validConfiguration, then kept for the life
// of the process by the environment factory. It talks to no toolkit.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace SSL {

class SslConfiguration {
public:
    static const char tlsCipherSuiteString[];  // "352F0A"
    static const char defaultServerKeyrg[];
    static const char defaultClientKeyrg[];
    static const char defaultCertPath[];
    static const char defaultOn[];
    static const char defaultOff[];
    static const char kdbExtension[];
    static const char sthExtension[];
    static const char defaultServerCertificate[];
    static const char defaultClientCertificate[];

    // Each text may be null (absent). A null directory raises SecureCommsException.
    SslConfiguration(const char* directory, const char* modeText, const char* keyringFile, const char* label,
                     const char* timeoutText, const char* certificateStoreText, bool isServer);
    virtual ~SslConfiguration();

    // For the debug log; no secret and no selection state is in it.
    virtual std::map<std::string, std::string> toStrings() const;
    virtual void setParentDirectory(const std::string& text);
    virtual void setKeyringFileName(const std::string& text);
    virtual void setStashFileName(const std::string& text);
    virtual void setKeyringLabel(const std::string& text);
    virtual void setKeyringPassword(const std::string& text);
    virtual void setCmsEnabled(bool on);
    virtual void setSessionType(const std::string& text);
    virtual void setCipherSuite(const std::string& text);
    virtual void setPkcsDriverPath(const std::string& text);
    virtual void setPkcsTokenLabel(const std::string& text);
    virtual void setPkcsTokenPassword(const std::string& text);
    // Stores what strtoint leaves (0 for a text that does not parse).
    virtual void setRecvTimeout(const char* text);
    // The subject a client expects of the server's certificate; empty: the
    // dialled host. For a process that dials an address but knows the
    // server's certificate (the server's own helpers).
    void setExpectedServerName(const std::string& text) { expectedServerName = text; }
    const std::string& getExpectedServerName() const { return expectedServerName; }
    virtual std::string getParentDirectory() const;
    virtual std::string getKeyringFileName() const;
    virtual std::string getStashFileName() const;
    virtual std::string getKeyringLabel() const;
    virtual std::string getKeyringPassword() const;
    virtual std::string getSessionType() const;
    virtual std::string getCipherSuite() const;
    virtual std::string getPkcsDriverPath() const;
    virtual std::string getPkcsTokenLabel() const;
    virtual std::string getPkcsTokenPassword() const;
    virtual int32_t getRecvTimeout() const;
    virtual bool getCmsEnabled() const;
    virtual bool getPkcsEnabled() const;
    // True, or raises SecureCommsException with the failed check's text.
    virtual bool validConfiguration() const;
    virtual bool secureModeEnabled() const;
    virtual bool isServer() const;
    virtual bool fileExistsOnDisk(const std::string& name) const;
    virtual bool certificateSelectionInProgress() const;
    virtual int remainingUntriedCertificateCount() const;
    // The first untried label in byte order, now marked tried; valid while
    // the selection is unchanged. Null when every label was tried.
    virtual const char* getNextCertificateLabel();
    virtual void setCertificateSelection(const std::map<std::string, bool>& selection);
    // Empties the selection: the next handshake lists the labels again.
    virtual void clearCertificateSelection();

    static bool stringValueIsEnabled(const char* text);
    static bool stringEnabledValueIsValid(const std::string& text);

private:
    SslConfiguration(const SslConfiguration&) = delete;
    SslConfiguration& operator=(const SslConfiguration&) = delete;

    std::string parentDirectory;
    std::string keyringFileName;
    std::string stashFileName;
    std::string keyringLabel;
    std::string keyringPassword;
    std::string cipherSuite;
    std::string sessionType;
    std::string pkcsDriverPath;
    std::string pkcsTokenLabel;
    std::string pkcsTokenPassword;
    bool mcsEnabled = false;
    bool pkcsEnabled = false;
    bool server;
    int32_t recvTimeout = 5000;
    bool keyringFileGiven = false;
    bool keyringLabelGiven = false;
    bool modeEnabled = false;
    std::string modeText;
    std::map<std::string, bool> certificateSelection;  // label -> tried
    std::string expectedServerName;
};

std::string boolToStr(bool value);
std::string intToStr(int value);

}  // namespace SSL
