// The support check against whatever a host may deliver: blocks of any length and
// content, entry areas of random entries (unterminated paths included) that the
// block points to, hosts that fail either request or vouch for fewer bytes than
// they copy, and random connections. Every allocation is exact, so ASan sees any
// read past what the host delivered.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "filter/filter_config.h"
#include "tests/support/fake_host.h"

namespace {

// The block a host serves, and its answer to each of the two requests.
struct Host {
    std::vector<uint8_t> block;
    int32_t sizeAnswer = KYPH_CONFIG_TOO_SMALL;  // the answer to the size query
    int32_t copyAnswer = KYPH_CONFIG_OK;         // the answer to the copy
    uint64_t vouched = 0;                        // the size reported after copying
};
Host* host = nullptr;

int32_t GetConfigData(int32_t, void* buffer, uint64_t* size) {
    if (buffer == nullptr) {
        *size = host->block.size();
        return host->sizeAnswer;
    }
    const size_t copied = std::min<uint64_t>(*size, host->block.size());
    if (copied != 0) std::memcpy(buffer, host->block.data(), copied);
    *size = std::min<uint64_t>(host->vouched, copied);
    return host->copyAnswer;
}

// Units drawn mostly from a few that make names collide, with NUL and non-ASCII among them.
KyphChar16 Unit(FuzzedDataProvider& in) {
    static constexpr KyphChar16 kUnits[] = {u'a', u'A', u'm', u'M', u'.', u'\\', u'[', u'{', u'\0', 0x00C4, 0x00E4};
    return in.ConsumeBool() ? in.PickValueInArray(kUnits) : in.ConsumeIntegral<KyphChar16>();
}

int32_t Port(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? in.PickValueInArray({0, 110, 995, 65646}) : in.ConsumeIntegral<int32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Host state;
    host = &state;
    // The tests' host, quiet (a long run keeps no records), serving this block.
    kyph_test::FakeHost fake;
    fake.quiet = true;
    fake.onGetConfigData = GetConfigData;
    const HostServiceTable& table = fake.table;
    HandlerIdentity identity{};
    identity.id = in.ConsumeIntegral<int32_t>();

    // The entry area, in the host's memory.
    const size_t entries = in.ConsumeIntegralInRange<size_t>(0, 4);
    const size_t areaSize = offsetof(FilterEntryArea, entries) + entries * sizeof(FilterEntry);
    std::unique_ptr<unsigned char[]> area(new unsigned char[areaSize]());
    for (size_t i = 0; i < entries; ++i) {
        FilterEntry entry{};
        entry.port = static_cast<uint16_t>(Port(in));
        entry.flags = in.ConsumeBool() ? KYPH_FILTER_PROCESS_FLAG : in.ConsumeIntegral<uint32_t>();
        const size_t units = in.ConsumeIntegralInRange<size_t>(0, KYPH_FILTER_PATH_UNITS);
        for (size_t k = 0; k < units; ++k) entry.path[k] = Unit(in);
        std::memcpy(area.get() + offsetof(FilterEntryArea, entries) + i * sizeof entry, &entry, sizeof entry);
    }

    // The block: random bytes, with a count the area can back and its address when long enough.
    state.block = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 400));
    if (state.block.size() >= sizeof(FilterConfigBlock)) {
        const int32_t count = in.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(entries));
        const unsigned char* address = in.ConsumeBool() && entries == 0 ? nullptr : area.get();
        std::memcpy(state.block.data() + offsetof(FilterConfigBlock, entryCount), &count, sizeof count);
        std::memcpy(state.block.data() + offsetof(FilterConfigBlock, entries), &address, sizeof address);
    }
    state.vouched = in.ConsumeBool() ? state.block.size() : in.ConsumeIntegral<uint64_t>();
    state.sizeAnswer = in.ConsumeBool() ? KYPH_CONFIG_TOO_SMALL : in.PickValueInArray({-1, 0});
    state.copyAnswer = in.ConsumeBool() ? KYPH_CONFIG_OK : in.PickValueInArray({-2, -1});

    // The process name, exact size with its NUL.
    const bool named = in.ConsumeBool();
    const size_t nameUnits = in.ConsumeIntegralInRange<size_t>(0, 12);
    std::unique_ptr<KyphChar16[]> name(new KyphChar16[nameUnits + 1]());
    for (size_t k = 0; k < nameUnits; ++k) name[k] = Unit(in);

    FilterConfig filter;
    for (int round = in.ConsumeIntegralInRange(1, 3); round > 0; --round) {
        fake.configUpdated = in.ConsumeBool() ? 1 : 0;
        ConnectionInfo connection{};
        connection.port = Port(in);
        connection.processName = named ? name.get() : nullptr;
        const int32_t answer = filter.IsSupported(&table, identity.id, in.ConsumeBool() ? &connection : nullptr);
        if (answer != FilterConfig::kSupported && answer != FilterConfig::kNotSupported) __builtin_trap();
    }
    filter.Release();
    host = nullptr;
    return 0;
}
