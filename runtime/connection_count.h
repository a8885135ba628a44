// The count of open request connections (pipe clients and port-6018 connections), read by the
// VyxGetConnection built-in and shown by the desktop window.
#pragma once

#include <cstdint>
#include <functional>

namespace vyx {

// Each changes or reads the count under the connection-count lock and returns the count.
int32_t connection_count_up();
int32_t connection_count_down();
int32_t connection_count_get();

// Called with the new count after every change, while the lock is held (the desktop window's title).
void set_connection_count_observer(std::function<void(int32_t)> observer);

}  // namespace vyx
