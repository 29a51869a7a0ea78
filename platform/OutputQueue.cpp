#include "platform/OutputQueue.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

// Shared with the thread, which may outlive the queue object when its
// delivery never returns.
struct OutputQueue::State {
    Deliver deliver;
    DropNote dropNote;
    size_t capacity = 0;
    std::chrono::milliseconds lastFlush{};

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> texts;
    size_t queuedBytes = 0;    // of the droppable texts queued
    size_t heldBytes = 0;      // of the texts a delivery gave back
    uint64_t droppedNow = 0;   // dropped since the last note was queued
    uint64_t droppedTotal = 0;
    uint64_t pushed = 0;       // texts and notes queued, ever
    uint64_t delivered = 0;    // of those, done with
    bool stopping = false;
    bool ended = false;

    void run();
};

namespace {
// A delivery that gave texts back (a file locked elsewhere) is tried again
// after this pause, or at once when new texts come.
constexpr std::chrono::milliseconds RETRY_PAUSE{50};
} // namespace

void OutputQueue::State::run()
{
    std::vector<std::string> batch; // what the last delivery gave back comes first
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        const auto ready = [&] { return stopping || !texts.empty(); };
        if (batch.empty())
            changed.wait(guard, ready);
        else
            changed.wait_for(guard, RETRY_PAUSE, ready);
        if (batch.empty() && texts.empty())
            break; // stopping, nothing left
        for (std::string& text : texts)
            batch.push_back(std::move(text));
        texts.clear();
        queuedBytes = 0;
        const size_t before = batch.size();
        const bool stop = stopping;
        guard.unlock();
        deliver(batch, stop);
        size_t held = 0;
        for (const std::string& text : batch)
            held += text.size();
        guard.lock();
        heldBytes = held;
        delivered += before - batch.size();
        changed.notify_all();
        if (stop && !batch.empty())
            break; // given up on the way out
    }
    ended = true;
    changed.notify_all();
}

OutputQueue::OutputQueue(Deliver deliver, DropNote dropNote, size_t capacityBytes, std::chrono::milliseconds lastFlush)
    : m_state(std::make_shared<State>())
{
    m_state->deliver = std::move(deliver);
    m_state->dropNote = std::move(dropNote);
    m_state->capacity = capacityBytes;
    m_state->lastFlush = lastFlush;
    std::thread([state = m_state] { state->run(); }).detach();
}

OutputQueue::~OutputQueue()
{
    flush(m_state->lastFlush);
    std::unique_lock<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
    m_state->changed.notify_all();
    // Bounded: a delivery that never returns keeps its own thread, not this one.
    m_state->changed.wait_for(guard, m_state->lastFlush, [&] { return m_state->ended; });
}

bool OutputQueue::push(std::string text, bool keep)
{
    State& s = *m_state;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopping)
        return false;
    if (!keep && s.queuedBytes + s.heldBytes + text.size() > s.capacity) {
        ++s.droppedNow;
        ++s.droppedTotal;
        return false;
    }
    if (s.droppedNow > 0 && s.dropNote) {
        s.texts.push_back(s.dropNote(s.droppedNow));
        ++s.pushed;
    }
    s.droppedNow = 0;
    if (!keep)
        s.queuedBytes += text.size();
    s.texts.push_back(std::move(text));
    ++s.pushed;
    s.changed.notify_all();
    return true;
}

bool OutputQueue::flush(std::chrono::milliseconds limit)
{
    State& s = *m_state;
    std::unique_lock<std::mutex> guard(s.lock);
    const uint64_t target = s.pushed;
    return s.changed.wait_for(guard, limit, [&] { return s.delivered >= target || s.ended; }) &&
           s.delivered >= target;
}

uint64_t OutputQueue::dropped() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->droppedTotal;
}

std::unique_ptr<OutputQueue> OutputQueue::forDescriptor(int fd, DropNote dropNote, size_t capacityBytes,
                                                        std::chrono::milliseconds lastFlush)
{
    auto deliver = [fd, broken = false](std::vector<std::string>& batch, const bool&) mutable {
        std::string all;
        for (const std::string& text : batch)
            all += text;
        batch.clear();
        size_t done = 0;
        while (!broken && done < all.size()) {
            const ssize_t n = ::write(fd, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                broken = true;
            else
                done += static_cast<size_t>(n);
        }
    };
    return std::make_unique<OutputQueue>(std::move(deliver), std::move(dropNote), capacityBytes, lastFlush);
}

} // namespace platform
