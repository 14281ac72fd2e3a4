#pragma once

#include <httplib.h>

#include <chrono>

namespace pelvanto::shopservice {

// One request's reading and writing on a connected socket, each with a deadline for the whole of
// it rather than for each call: a client that trickles its body or reads the reply a byte at a
// time is cut off when the deadline passes, however steadily it keeps the bytes coming.
class TimedSocketStream final : public httplib::Stream
{
public:
    using Clock = std::chrono::steady_clock;
    // Reading must be done by now + timeout; writing by timeout after the first write.
    TimedSocketStream(int socket, Clock::duration timeout);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

private:
    // Waits for the events until the deadline; true when they came.
    bool waitFor(short events, Clock::time_point deadline) const;

    int m_socket;
    Clock::duration m_timeout;
    Clock::time_point m_readDeadline;
    Clock::time_point m_writeDeadline;
    bool m_writing = false;
};

} // namespace pelvanto::shopservice
