// Host-name helpers and the mapping of socket errors to texts.
#include "general/net/ipc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "general/net/ipc_internal.h"
#include "general/runtime/str.h"
#include "general/runtime/sys_file.h"

// Serves resolveHost and ipcAddr. Asking for AF_INET alone is what makes the cast of the first
// result to sockaddr_in valid; on failure *address is left untouched.
bool ipcLookupIPv4(const char* host, struct in_addr* address) {
    if (!host) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    *address = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

char* ipcAddr(const char* hostName) {
    struct in_addr address;
    if (!ipcLookupIPv4(hostName, &address)) return nullptr;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return Str_Save_Ex(nullptr, text);
}

char* ipcHostName(const char* dottedAddress) {
    if (!dottedAddress) return nullptr;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (inet_aton(dottedAddress, &address.sin_addr) == 0) return nullptr;
    char host[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name would come back as its own digits and pass
    // for a host name.
    if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    return Str_Save_Ex(nullptr, host);
}

char* getFullHostName() {
    char name[257];
    if (gethostname(name, 256) != 0) return nullptr;
    // gethostname need not terminate a name it had to cut, so the 257th byte is kept for the NUL.
    name[256] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return nullptr;
    // The canonical name lives inside the result list, so it must be copied before freeaddrinfo.
    char* result = found->ai_canonname ? Str_Save_Ex(nullptr, found->ai_canonname) : nullptr;
    freeaddrinfo(found);
    return result;
}

const char* ipcSocketError(int error, uint32_t* resetFlag) {
    // Set only when the peer has gone; the flag is never cleared.
    if (resetFlag && (error == ECONNRESET || error == EPIPE)) *resetFlag = 1;
    // sys_unix_err_mess takes no argument, so the error reaches it through errno. ETIMEDOUT, for
    // instance, gets its text here but leaves the flag as it was.
    errno = error;
    return sys_unix_err_mess();
}
