#pragma once
#include <chrono>
#include <functional>

// Waits until pred is true, at most timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
