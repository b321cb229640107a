// The filter configuration fetched from the host, and the decision whether a
// connection is handled.
#pragma once

#include <cstdint>

#include "pop3handler.h"
#include "plugin/sync_object.h"

class CProtocolHandler;

class FilterConfig {
public:
    static constexpr int32_t kSupported = 0;
    static constexpr int32_t kNotSupported = 9;

    FilterConfig() noexcept = default;
    ~FilterConfig();  // frees the buffer
    FilterConfig(const FilterConfig&) = delete;
    FilterConfig& operator=(const FilterConfig&) = delete;

    // KyphIsSupport: refreshes the block when there is none or the host marks it
    // changed, then matches the connection. kSupported or kNotSupported.
    // One lock covers refresh and match, so concurrent calls are safe.
    int32_t IsSupported(const CProtocolHandler& handler, int32_t value,
                        const ConnectionInfo* connection, uint64_t arg3, uint64_t arg4) noexcept;

    // Frees the buffer (at unload).
    void Release() noexcept;

private:
    // Requests the block from the host into buffer_ (caller holds lock_).
    // -3 null buffer, -1 no services, -2 allocation failed, else the host's answer.
    int32_t FetchFilterConfig(const CProtocolHandler& handler, void** buffer) noexcept;
    bool Matches(const ConnectionInfo& connection) const noexcept;

    CKyCriticalSection lock_;
    void* buffer_ = nullptr;  // the host's block, or null
    uint64_t size_ = 0;       // its size as the host reported it
};
