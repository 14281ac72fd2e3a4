// Preloaded into the service by tests (LD_PRELOAD): accept() and accept4() on one listening port
// fail with a chosen error, as a system short of buffers or descriptors makes them fail.
// PELVANTO_TEST_ACCEPT_FAULTS names a control file holding "PORT ERROR COUNT" (ERROR such as
// ENOBUFS; COUNT the failures still to come, -1 for as long as the file says so). Without the
// file, or for other sockets, the calls go through unchanged.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex Mutex;

int ErrorNamed(const char* name)
{
    static const struct
    {
        const char* name;
        int error;
    } Known[] = {{"ENOBUFS", ENOBUFS}, {"ENOMEM", ENOMEM},           {"EMFILE", EMFILE},
                 {"ENFILE", ENFILE},   {"ECONNABORTED", ECONNABORTED}, {"EPERM", EPERM},
                 {"EINVAL", EINVAL},   {"EBADF", EBADF}};
    for (const auto& k : Known) {
        if (std::strcmp(k.name, name) == 0)
            return k.error;
    }
    return 0;
}

int LocalPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

// The error this call is to fail with; 0 to let it through.
int Injected(int socket)
{
    const char* path = std::getenv("PELVANTO_TEST_ACCEPT_FAULTS");
    if (!path)
        return 0;
    std::lock_guard lock(Mutex);
    std::FILE* file = std::fopen(path, "r+");
    if (!file)
        return 0;
    int port = 0;
    char name[32] = {};
    long count = 0;
    int error = 0;
    if (std::fscanf(file, "%d %31s %ld", &port, name, &count) == 3 && count != 0 && port == LocalPort(socket)) {
        error = ErrorNamed(name);
        if (error && count > 0) {
            std::rewind(file);
            std::fprintf(file, "%d %s %ld      \n", port, name, count - 1);
        }
    }
    std::fclose(file);
    return error;
}

} // namespace

extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags)
{
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
    if (const int error = Injected(socket)) {
        errno = error;
        return -1;
    }
    return real(socket, address, length, flags);
}

extern "C" int accept(int socket, sockaddr* address, socklen_t* length)
{
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    if (const int error = Injected(socket)) {
        errno = error;
        return -1;
    }
    return real(socket, address, length);
}
