#include "platform/StopRequests.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

static_assert(STOP_HANGUP == SIGHUP && STOP_INTERRUPT == SIGINT && STOP_TERMINATE == SIGTERM);

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// An eventfd made readable.
void signalDescriptor(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

StopRequests::StopRequests()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_takenFd = eventfd(0, EFD_CLOEXEC);
    m_ok = m_signalFd >= 0 && m_stopFd >= 0 && m_takenFd >= 0;
}

StopRequests::~StopRequests()
{
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    if (m_stopFd >= 0)
        ::close(m_stopFd);
    if (m_takenFd >= 0)
        ::close(m_takenFd);
}

void StopRequests::close()
{
    if (m_stopFd >= 0)
        signalDescriptor(m_stopFd);
}

void StopRequests::markTaken()
{
    if (!m_taken.exchange(true))
        signalDescriptor(m_takenFd);
}

int StopRequests::next()
{
    if (!m_ok)
        return 0;
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // Without limit, but rule woken: whoever ends the watching calls
        // close() first, which makes the stop descriptor readable.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (fds[1].revents)
            return 0;
        signalfd_siginfo info{};
        if (read(m_signalFd, &info, sizeof info) != ssize_t(sizeof info))
            continue;
        return int(info.ssi_signo);
    }
}

std::string readTerminalLine(const StopRequests& requests)
{
    std::string line;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {requests.m_takenFd, POLLIN, 0}};
        // Without limit, and safe by the waits rule: this thread waits for
        // the operator and the stop requests' descriptor, never for a thread
        // that may wait for it (the engine thread that asked waits here, not
        // the other way round). The first request, or the end of standard
        // input, ends the wait.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (fds[1].revents != 0)
            return {};
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return line;
        line.append(buffer, static_cast<size_t>(n));
        if (const size_t end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
    }
}

bool isTerminal(int fd)
{
    return isatty(fd) == 1;
}

int processId()
{
    return static_cast<int>(getpid());
}

} // namespace platform
