#pragma once
// Other processes of a test: a function run in a child, an ordinary user, and
// another program holding a port.
#include <functional>
#include <string>
#include <sys/types.h>

// Runs fn in a child process and returns its exit code (-1 when it did not
// end normally). fn must only use what is safe after fork in a threaded
// process: plain system calls.
int runInChild(const std::function<int()>& fn);

// Drops to user and group nobody (65534) in a child; false on failure.
bool dropToNobody();

// Another program holding a port the usual way (open, flock, TIOCEXCL) in a
// child process, from construction until release() or destruction.
class PortHolder {
public:
    explicit PortHolder(const std::string& device);
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // True when the child took the port and holds it.
    bool holds() const { return m_holds; }
    // Lets the child end and waits for it.
    void release();

private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_holds = false;
};
