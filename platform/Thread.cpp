/*
 * Runs the suspended-start worker thread on std::thread. The first resume() starts execute(), and
 * later calls wake park() through m_lock and m_cond. The end of execute() is signalled through the
 * shared End block, which wait() and finished() read, so no waiter depends on the Thread object
 * outliving execute(). join() runs at most once, through call_once.
 */
#include "platform/Thread.h"

#include "platform/UiBridge.h"

#include <chrono>

namespace platform {

Thread::Thread() = default;

Thread::~Thread()
{
    if (isCurrentThread()) {
        // Deleted from its own execute(): nobody can join it any more.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_thread.joinable())
            m_thread.detach();
        return;
    }
    // A running thread is first told to stop and awaited, so the join below does not block on a
    // thread that was never asked to end.
    if (m_started && !finished()) {
        terminate();
        wait(INFINITE);
    }
    join();
}

void Thread::start()
{
    m_started = true;
    // The lambda keeps its own copy of the End pointer, so the end is signalled even when
    // execute() has deleted this object.
    m_thread = std::thread([this, end = m_end] {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tid = systemThreadId();
            m_id = std::this_thread::get_id();
        }
        applyPriority();
        execute();
        {
            std::lock_guard<std::mutex> guard(end->lock);
            end->finished = true;
        }
        end->cond.notify_all();
    });
}

void Thread::resume()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_started) {
        start();
        return;
    }
    m_wake = true;
    m_cond.notify_all();
}

void Thread::terminate()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_terminated = true;
    m_cond.notify_all();
}

void Thread::park()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_cond.wait(guard, [this] { return m_wake || m_terminated; });
    m_wake = false;
}

bool Thread::finished() const
{
    std::lock_guard<std::mutex> guard(m_end->lock);
    return m_end->finished;
}

uint32_t Thread::wait(uint32_t ms)
{
    if (!m_started)
        return WAIT_OBJECT_0;
    if (isCurrentThread())
        return WAIT_FAILED; // a thread cannot wait for its own end
    {
        std::unique_lock<std::mutex> guard(m_end->lock);
        auto ended = [this] { return m_end->finished; };
        if (ms == INFINITE)
            m_end->cond.wait(guard, ended);
        else if (!m_end->cond.wait_for(guard, std::chrono::milliseconds(ms), ended))
            return WAIT_TIMEOUT;
    }
    // The join comes only after the end was seen, so it returns promptly; call_once keeps a later
    // join from the destructor from repeating it.
    join();
    return WAIT_OBJECT_0;
}

void Thread::join()
{
    if (!m_started || isCurrentThread())
        return;
    // The thread object was assigned under m_lock by resume(); taking the lock
    // once makes that assignment visible here.
    {
        std::lock_guard<std::mutex> guard(m_lock);
    }
    std::call_once(m_joined, [this] {
        if (m_thread.joinable())
            m_thread.join();
    });
}

void Thread::setPriority(Priority priority)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_priority = priority;
    }
    if (m_started)
        applyPriority();
}

bool Thread::isCurrentThread() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_id == std::this_thread::get_id();
}

void Thread::synchronize(const std::function<void()>& fn)
{
    UiBridge* bridge = UiBridge::current();
    if (!bridge || bridge->isUiThread())
        fn();
    else
        bridge->runAndWait(fn);
}

void Thread::applyPriority()
{
    int tid;
    Priority priority;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        tid = m_tid;
        priority = m_priority;
    }
    // m_tid is 0 until the new thread stores its id; that thread then applies whatever priority
    // setPriority() stored meanwhile.
    if (tid != 0)
        setSystemPriority(tid, priority);
}

} // namespace platform
