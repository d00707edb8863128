/*
 * Maps payload entry types to the kind names that options and reports use, and back again. It also
 * builds the labels and printf-style messages the packer reports inputs with, and checks that an
 * entry name fits the header and extracts as a single file. The digest kind is kept apart from the
 * generation table because create writes that entry itself.
 */
#include "kinds.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payload/digest.h"
#include "payload/payload.h"

namespace {

// Pairs an entry type with the name the packer's options and reports give it.
struct KindName {
    uint32_t type;
    const char *name;
};

// The kind of the entry that create writes itself; no option names it.
constexpr KindName kDigestKind = {TYPE_DIGEST, "digest"};

} // namespace

std::string Format(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    // Output longer than 511 bytes is cut off, and the string ends at the terminating NUL that
    // vsnprintf writes.
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(text);
}

std::string InputLabel(const std::vector<PackEntry> &entries, size_t i)
{
    const PackEntry &e = entries[i];
    if (e.type == TYPE_DIGEST && e.path.empty())
        return "the digest entry (" + DescribeType(e.type) + " " + e.name + ")";
    // Only a path-less digest entry at index 0 shifts the numbering. For [digest, a, b], i=1 gives
    // "entry 1"; without the digest entry, i=0 gives "entry 1".
    const bool digestFirst = !entries.empty() && entries[0].type == TYPE_DIGEST && entries[0].path.empty();
    return "entry " + std::to_string(digestFirst ? i : i + 1) + " (" + DescribeType(e.type) + " " + e.path + ")";
}

const char *EntryKindName(uint32_t type)
{
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++)
        if (GenerationEntryType(i) == type)
            return GenerationEntryKind(i);
    return nullptr;
}

const char *PayloadKindName(uint32_t type)
{
    // The digest type is tried first because the generation table does not hold it.
    return type == kDigestKind.type ? kDigestKind.name : EntryKindName(type);
}

std::string DescribeType(uint32_t type)
{
    const char *kind = PayloadKindName(type);
    return kind ? std::string(kind) : Format("0x%08" PRIx32, type);
}

int ParseEntryType(const std::string &text, uint32_t *type)
{
    // Names are tried before numbers, so a kind name or "digest" never reaches strtoull.
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++) {
        if (text == GenerationEntryKind(i)) {
            *type = GenerationEntryType(i);
            return 0;
        }
    }
    if (text == kDigestKind.name) {
        *type = kDigestKind.type;
        return 0;
    }
    // strtoull alone would take a sign, blanks and an empty tail.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return -1;
    // Decimal, or hex after "0x"; a leading 0 alone does not mean octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = text.c_str() + (hex ? 2 : 0);
    // Without this test, a sign or a blank after "0x" (as in "0x-1") would get through strtoull.
    if (hex && !isxdigit(static_cast<unsigned char>(digits[0])))
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
    // Overflow of unsigned long long sets errno, and anything past the digits leaves *end pointing
    // at a non-NUL byte.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return -1;
    *type = static_cast<uint32_t>(v);
    return 0;
}

int CheckStoredName(const std::string &name, std::string *error)
{
    // One byte of fileName is kept for the terminating NUL.
    constexpr size_t kMaxName = sizeof(_EXTENDED_FILE_HEADER_EX_::fileName) - 1;
    // The path faults are reported before the length, so an empty name reads as empty rather than
    // as short enough.
    const int fault = FileNameFaultOf(name.c_str());
    if (fault == NAME_EMPTY)
        *error = "the entry name is empty";
    else if (fault == NAME_DOTS)
        *error = "the entry name \"" + name + "\" names no file";
    else if (fault == NAME_SLASH)
        *error = "the entry name \"" + name + "\" holds a \"/\"";
    else if (name.size() > kMaxName)
        *error = "the entry name \"" + name + "\" is " + std::to_string(name.size()) + " bytes long; at most " +
                 std::to_string(kMaxName) + " fit the header";
    else
        return 0;
    return -1;
}

