// The payload's entry type codes and the two libstdc++ generations they
// serve. The generation code that discovery reports is the type of that
// generation's installer, so one table serves the launcher (which archive
// to install from), library provisioning (the codes in its tables) and the
// packer (the kinds it names and what a missing entry costs a host).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t TYPE_LIBS5 = 0x4C694235; // library archive, libstdc++.so.5 hosts
constexpr uint32_t TYPE_LIBS6 = 0x4C694236; // library archive, libstdc++.so.6 hosts
constexpr uint32_t TYPE_EXE5 = 0x45784535;  // installer, libstdc++.so.5 hosts
constexpr uint32_t TYPE_EXE6 = 0x45784536;  // installer, libstdc++.so.6 hosts

struct Generation {
    uint32_t generation; // the generation code, which is its installer's entry type
    uint32_t libsType;   // the entry type of its library archive
    const char *exeKind; // the packer's names of the two entries
    const char *libsKind;
    const char *runtime; // the libstdc++ that marks a host of it
};

constexpr Generation kGenerations[] = {
    {TYPE_EXE5, TYPE_LIBS5, "exe5", "libs5", "libstdc++.so.5"},
    {TYPE_EXE6, TYPE_LIBS6, "exe6", "libs6", "libstdc++.so.6"},
    {0, 0, nullptr, nullptr, nullptr},
};

constexpr size_t GENERATION_COUNT = sizeof kGenerations / sizeof kGenerations[0] - 1;
// The generations' entries: every library archive, then every installer,
// the order in which the packer lists and checks them.
constexpr size_t GENERATION_ENTRY_COUNT = 2 * GENERATION_COUNT;

constexpr uint32_t GenerationEntryType(size_t i)
{
    return i < GENERATION_COUNT ? kGenerations[i].libsType : kGenerations[i - GENERATION_COUNT].generation;
}

constexpr const char *GenerationEntryKind(size_t i)
{
    return i < GENERATION_COUNT ? kGenerations[i].libsKind : kGenerations[i - GENERATION_COUNT].exeKind;
}

// The generation of a code, or nullptr for none (0, no libstdc++ found).
constexpr const Generation *GenerationOf(uint32_t generation)
{
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        if (g->generation == generation)
            return g;
    }
    return nullptr;
}

// Whether type is one of the generations' library archives.
constexpr bool IsLibsType(uint32_t type)
{
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        if (g->libsType == type)
            return true;
    }
    return false;
}

// The library archive's type of a generation; 0 for none (generation 0,
// no libstdc++ found, has no archive).
constexpr uint32_t LibsTypeOf(uint32_t generation)
{
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        if (g->generation == generation)
            return g->libsType;
    }
    return 0;
}
