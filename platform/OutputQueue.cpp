#include "platform/OutputQueue.h"

#include "platform/StandardDescriptors.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// Shared with the thread, which may outlive the queue object when its
// delivery never returns.
struct OutputQueue::State {
    struct Text {
        std::string text;
        bool counted; // against the capacity
    };

    State(Deliver deliverTo, Drain drainTo, DropNote note, size_t capacityBytes, std::chrono::milliseconds last)
        : deliver(std::move(deliverTo)), drain(std::move(drainTo)), dropNote(std::move(note)), capacity(capacityBytes),
          lastFlush(last)
    {
    }

    const Deliver deliver; // one of these two
    const Drain drain;
    const DropNote dropNote;
    const size_t capacity;
    const std::chrono::milliseconds lastFlush;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Text> texts;  // texts a delivery gave back come first
    size_t queuedBytes = 0;  // of the counted texts queued
    uint64_t droppedNow = 0; // dropped since the last note was queued
    uint64_t droppedTotal = 0;
    uint64_t pushed = 0;     // texts and notes queued, ever
    uint64_t delivered = 0;  // of those, done with
    uint64_t inDelivery = 0; // taken by the queue's delivery, not yet done with
    bool stopping = false;
    bool ended = false;

    void run();
    // Runs one delivery or drain, unlocked; true when it was done with any text.
    bool deliverOnce(std::unique_lock<std::mutex>& guard, bool stop);
    std::vector<std::string> takeAll(); // lock held
    void queueNote();                   // lock held
    void giveBack(std::vector<std::string>& batch);
};

namespace {
// A delivery that gave texts back (a file locked elsewhere) is tried again
// after this pause, or at once when new texts come.
constexpr std::chrono::milliseconds RETRY_PAUSE{50};
} // namespace

std::vector<std::string> OutputQueue::State::takeAll()
{
    std::vector<std::string> batch;
    batch.reserve(texts.size());
    for (Text& text : texts)
        batch.push_back(std::move(text.text));
    texts.clear();
    queuedBytes = 0;
    return batch;
}

void OutputQueue::State::queueNote()
{
    if (droppedNow > 0 && dropNote) {
        texts.push_back({dropNote(droppedNow), false});
        ++pushed;
    }
    droppedNow = 0;
}

// What a delivery left goes back to the front, where take() finds it first;
// it counts against the capacity until it is delivered.
void OutputQueue::State::giveBack(std::vector<std::string>& batch)
{
    for (auto text = batch.rbegin(); text != batch.rend(); ++text) {
        queuedBytes += text->size();
        texts.push_front({std::move(*text), true});
    }
    inDelivery -= batch.size();
    batch.clear();
}

bool OutputQueue::State::deliverOnce(std::unique_lock<std::mutex>& guard, bool stop)
{
    if (deliver) {
        std::vector<std::string> batch = takeAll();
        inDelivery = batch.size();
        guard.unlock();
        deliver(batch, stop);
        guard.lock();
        giveBack(batch);
    } else {
        const Take take = [this] {
            std::lock_guard<std::mutex> taking(lock);
            std::vector<std::string> batch = takeAll();
            inDelivery += batch.size();
            return batch;
        };
        guard.unlock();
        drain(take, stop);
        guard.lock();
    }
    const uint64_t done = inDelivery;
    delivered += done;
    inDelivery = 0;
    changed.notify_all();
    return done > 0;
}

void OutputQueue::State::run()
{
    std::unique_lock<std::mutex> guard(lock);
    bool pause = false; // the last delivery was done with nothing: wait a pause or new texts
    for (;;) {
        if (pause) {
            const uint64_t seen = pushed;
            changed.wait_for(guard, RETRY_PAUSE, [&] { return stopping || pushed != seen; });
        } else {
            changed.wait(guard, [&] { return stopping || !texts.empty(); });
        }
        if (texts.empty()) {
            if (stopping)
                break; // nothing left
            pause = false;
            continue; // taken by another writer
        }
        const bool stop = stopping;
        pause = !deliverOnce(guard, stop);
        if (stop && !texts.empty())
            break; // given up on the way out
    }
    ended = true;
    changed.notify_all();
}

OutputQueue::OutputQueue(std::shared_ptr<State> state) : m_state(std::move(state))
{
    std::thread([state = m_state] {
        // A stop signal is a program's to take (its watcher or handler): a
        // queue started before the program blocked them must not take one
        // with its default action, which would end the process unreported.
        Thread::blockStopSignals();
        state->run();
    }).detach();
}

OutputQueue::OutputQueue(Deliver deliver, DropNote dropNote, size_t capacityBytes, std::chrono::milliseconds lastFlush)
    : OutputQueue(std::make_shared<State>(std::move(deliver), Drain{}, std::move(dropNote), capacityBytes, lastFlush))
{
}

std::unique_ptr<OutputQueue> OutputQueue::draining(Drain drain, DropNote dropNote, size_t capacityBytes,
                                                   std::chrono::milliseconds lastFlush)
{
    return std::unique_ptr<OutputQueue>(new OutputQueue(
        std::make_shared<State>(Deliver{}, std::move(drain), std::move(dropNote), capacityBytes, lastFlush)));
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
    if (!keep && s.queuedBytes + text.size() > s.capacity) {
        ++s.droppedNow;
        ++s.droppedTotal;
        return false;
    }
    s.queueNote();
    if (!keep)
        s.queuedBytes += text.size();
    s.texts.push_back({std::move(text), !keep});
    ++s.pushed;
    s.changed.notify_all();
    return true;
}

bool OutputQueue::flush(std::chrono::milliseconds limit)
{
    State& s = *m_state;
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.stopping) {
        s.queueNote();
        s.changed.notify_all();
    }
    const uint64_t target = s.pushed;
    return s.changed.wait_for(guard, limit, [&] { return s.delivered >= target || s.ended; }) && s.delivered >= target;
}

uint64_t OutputQueue::dropped() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->droppedTotal;
}

std::vector<std::string> OutputQueue::take()
{
    State& s = *m_state;
    std::lock_guard<std::mutex> guard(s.lock);
    s.queueNote();
    std::vector<std::string> batch = s.takeAll();
    s.delivered += batch.size();
    s.changed.notify_all();
    return batch;
}

size_t OutputQueue::waiting() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->texts.size();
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
            const long n = writeDescriptor(fd, all.data() + done, all.size() - done);
            if (n <= 0)
                broken = true;
            else
                done += static_cast<size_t>(n);
        }
    };
    return std::make_unique<OutputQueue>(std::move(deliver), std::move(dropNote), capacityBytes, lastFlush);
}

} // namespace platform
