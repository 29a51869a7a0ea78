#pragma once
// Texts handed to a thread of their own that delivers them in order, so that
// whoever writes never waits for what is behind the delivery: a terminal or
// pipe whose reader stopped reading, a busy disk, a file another program
// keeps locked. A delivery that cannot keep up costs texts, never the writer:
// beyond the capacity new texts are dropped and counted, and a note of how
// many takes their place in the order once delivery goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class OutputQueue {
public:
    // Runs on the queue's thread with every text queued so far, in order; it
    // may take as long as it must. What it leaves in the batch is delivered
    // again first on its next call (a file it could not lock yet); stopping
    // tells it the queue is being destroyed, so it should give up waiting.
    using Deliver = std::function<void(std::vector<std::string>& batch, const bool& stopping)>;
    // The text that stands for `dropped` texts lost at that place.
    using DropNote = std::function<std::string(uint64_t dropped)>;
    // Takes every text queued so far, in order.
    using Take = std::function<std::vector<std::string>()>;
    // A delivery that must hold something before it may take texts: a lock
    // that other writers hold when they take() texts to deliver themselves,
    // so that theirs and the queue's keep one order. Runs on the queue's
    // thread whenever texts wait; what it takes counts as delivered when it
    // returns. It may return without taking: the texts wait for its next
    // call, a pause later or at once when more come.
    using Drain = std::function<void(const Take& take, const bool& stopping)>;

    static constexpr size_t DEFAULT_CAPACITY = 8u << 20;
    // How long the destructor waits for what is queued to be delivered.
    static constexpr std::chrono::milliseconds DEFAULT_LAST_FLUSH{1000};

    OutputQueue(Deliver deliver, DropNote dropNote, size_t capacityBytes = DEFAULT_CAPACITY,
                std::chrono::milliseconds lastFlush = DEFAULT_LAST_FLUSH);
    static std::unique_ptr<OutputQueue> draining(Drain drain, DropNote dropNote,
                                                 size_t capacityBytes = DEFAULT_CAPACITY,
                                                 std::chrono::milliseconds lastFlush = DEFAULT_LAST_FLUSH);
    // Delivers what it can within the last flush, then stops the thread. A
    // delivery stuck for good (a reader that never reads again) is left to
    // the end of the process: its thread keeps only state of its own.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Never waits for the delivery. keep: the text is taken even beyond the
    // capacity (a final line, a record a script parses); false when dropped.
    bool push(std::string text, bool keep = false);
    // Waits until everything pushed before the call has been delivered, at
    // most `limit`; true when it has. Drops not yet followed by a text get
    // their note first.
    bool flush(std::chrono::milliseconds limit);
    uint64_t dropped() const;
    // Every text queued and not yet delivered (texts a delivery gave back
    // first, the note of drops not yet followed by a text last), for a writer
    // that delivers them itself, in order with its own; they count as
    // delivered. The queue's own delivery may be busy with texts it took
    // before: those are not among them.
    std::vector<std::string> take();
    // Texts queued and not yet taken.
    size_t waiting() const;

    // Delivery to a descriptor (standard output, standard error): each batch
    // in as few writes as it takes; a descriptor that fails (a reader gone
    // for good) makes the rest of the batch vanish, like a closed console.
    static std::unique_ptr<OutputQueue> forDescriptor(int fd, DropNote dropNote,
                                                      size_t capacityBytes = DEFAULT_CAPACITY,
                                                      std::chrono::milliseconds lastFlush = DEFAULT_LAST_FLUSH);

private:
    struct State;
    explicit OutputQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace platform
