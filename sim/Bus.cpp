/*
 * Passes line bytes through a frame parser to the devices and queues their answers with due times.
 * receive and lineIdle feed or flush the parser; serve then offers each complete frame to the line
 * devices in order; dueAnswers releases the answers whose time has come. Once a device closes the
 * line, nothing more is served.
 */
#include "sim/Bus.h"

#include <algorithm>

namespace sim {

Bus::Bus(Clock::duration restartTime) : m_restartTime(restartTime) {}

Device& Bus::addDevice(const DeviceConfig& config)
{
    m_devices.push_back(std::make_unique<Device>(config));
    m_lineDevices.push_back(m_devices.back().get());
    return *m_devices.back();
}

// m_devices owns the child but it is not a line device: frames reach it only through its router's
// interfaces. iface must fit the low four bits.
Device* Bus::addDevice(const DeviceConfig& config, uint8_t router, uint8_t iface)
{
    Device* parent = device(router);
    if (!parent || iface > 0x0F)
        return nullptr;
    m_devices.push_back(std::make_unique<Device>(config));
    parent->attach(iface, m_devices.back().get());
    return m_devices.back().get();
}

Device* Bus::device(uint8_t address)
{
    // Every device of a level is checked before any child level, so a line device wins over a
    // child with the same address. A std::function lets the lambda call itself.
    std::function<Device*(const std::vector<Device*>&)> search = [&](const std::vector<Device*>& level) -> Device* {
        for (Device* d : level)
            if (d->address() == address)
                return d;
        for (Device* d : level)
            for (const auto& [iface, children] : d->interfaces())
                if (Device* found = search(children))
                    return found;
        return nullptr;
    };
    return search(m_lineDevices);
}

std::vector<Bytes> Bus::receive(std::span<const uint8_t> bytes, Clock::time_point now)
{
    if (m_closed)
        return {};
    m_parser.push(bytes);
    serve(now);
    return dueAnswers(now);
}

std::vector<Bytes> Bus::lineIdle(Clock::time_point now)
{
    // Each round discards the stale bytes at the front and serves the frames behind them, until
    // nothing is pending or the line closes.
    while (!m_closed && m_parser.pending()) {
        m_parser.dropStale();
        serve(now);
    }
    return dueAnswers(now);
}

std::vector<Bytes> Bus::dueAnswers(Clock::time_point now)
{
    std::vector<Bytes> answers;
    while (!m_answers.empty() && m_answers.front().due <= now) {
        if (m_trace)
            m_trace(TraceDirection::ToLine, m_answers.front().bytes);
        answers.push_back(std::move(m_answers.front().bytes));
        m_answers.pop_front();
    }
    return answers;
}

std::optional<Clock::time_point> Bus::nextAnswerDue() const
{
    if (m_answers.empty())
        return std::nullopt;
    return m_answers.front().due;
}

void Bus::serve(Clock::time_point now)
{
    while (!m_closed) {
        auto frame = m_parser.next();
        if (!frame)
            return;
        if (m_trace)
            m_trace(TraceDirection::FromLine, *frame);
        LineEffects effects;
        // Devices are tried in order. The first one that answers ends the round, and the devices
        // after it do not see the frame.
        for (Device* d : m_lineDevices) {
            auto answer = d->receive(*frame, now, m_restartTime, effects);
            if (effects.closeLine) {
                m_closed = true;
                return;
            }
            if (answer) {
                Clock::time_point due = now + effects.answerDelay;
                // An answer never gets a time earlier than the last queued one. For example, an
                // answer due at now with one queued for now+50 ms becomes due at now+50 ms, which
                // keeps request order.
                if (!m_answers.empty())
                    due = std::max(due, m_answers.back().due);
                m_answers.push_back({due, std::move(*answer)});
                break;
            }
        }
    }
}

} // namespace sim
