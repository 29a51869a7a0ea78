#include "support/ChildProcess.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waits for a child that waits for nothing of ours (its parent end of every
// pipe is already written or closed), so the wait ends when the child does.
int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

int runInChild(const std::function<int()>& fn)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(fn());
    const int status = reap(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool dropToNobody()
{
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

PortHolder::PortHolder(const std::string& device)
{
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    if (pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    m_child = fork();
    if (m_child == 0) {
        ::close(ready[0]);
        ::close(release[1]); // the parent's end only: its close or end releases the port
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0;
        char c = held ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        _exit(0);
    }
    // Only the child keeps these ends: a child that dies before it answers
    // reads as "not held" instead of a read that never returns.
    ::close(ready[1]);
    ::close(release[0]);
    char held = 0;
    if (m_child > 0) {
        ssize_t n;
        while ((n = ::read(ready[0], &held, 1)) < 0 && errno == EINTR) {
        }
        m_holds = n == 1 && held == 1;
    }
    ::close(ready[0]);
    if (m_child > 0)
        m_release = release[1];
    else
        ::close(release[1]);
}

void PortHolder::release()
{
    if (m_release >= 0) {
        const char c = 0;
        (void)!::write(m_release, &c, 1);
        ::close(m_release);
        m_release = -1;
    }
    if (m_child > 0)
        reap(m_child);
    m_child = -1;
    m_holds = false;
}
