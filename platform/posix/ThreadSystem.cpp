// The system's side of Thread: thread ids, priorities and signal masks.
#include "platform/Thread.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

int Thread::systemThreadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

void Thread::setSystemPriority(int tid, Priority priority)
{
    // Linux keeps a nice value per thread. Above normal is one step below the
    // process's own value, set absolutely so that repeated calls do not add
    // up. Only a privileged user may go below the process's value: EPERM is
    // expected for an ordinary user, and the thread then stays at normal.
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno != 0)
        return;
    const int target = priority == Priority::AboveNormal ? processNice - 1 : processNice;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
}

void Thread::blockStopSignals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

} // namespace platform
