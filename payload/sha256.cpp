// The hash every check of an entry and of the list goes through, apart
// from the list's text (payload/digest.cpp): the one file of the two that
// a run with a large installer spends its time in, built for speed.
#include "log/result.h"

#include <cstring>

#include "payload/digest.h"
#include "payload/sha256ext.h"

void Sha256Of(const void *data, size_t size, unsigned char out[DIGEST_SIZE])
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    Sha256Update(&ctx, data, size);
    SHA256Final(out, &ctx);
}

Sha256BlockRun Sha256BlocksFor(const ShaCpuid &id)
{
#if defined(BAVU_HAVE_SHA_EXT)
    return ShaExtUsable(id) ? Sha256BlocksShaExt : nullptr;
#else
    (void)id;
    return nullptr;
#endif
}

Sha256BlockRun ChosenSha256Blocks()
{
    // One thread; asked once per run.
    static bool asked = false;
    static Sha256BlockRun chosen = nullptr;
    if (!asked) {
        chosen = Sha256BlocksFor(AskShaCpuid());
        asked = true;
    }
    return chosen;
}

// The context is libmd's, and stays readable by its SHA256Final: the bytes
// hashed so far counted in bits in bitcount[0], those short of a whole
// block waiting in buffer, the working words in state.st32.
void Sha256UpdateWith(SHA2_CTX *ctx, const void *data, size_t size, Sha256BlockRun blocks)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (blocks == nullptr) {
        SHA256Update(ctx, p, size);
        return;
    }
    const size_t used = static_cast<size_t>((ctx->bitcount[0] >> 3) % SHA256_BLOCK_LENGTH);
    if (used > 0) {
        const size_t room = SHA256_BLOCK_LENGTH - used;
        const size_t take = size < room ? size : room;
        memcpy(ctx->buffer + used, p, take);
        ctx->bitcount[0] += static_cast<uint64_t>(take) << 3;
        p += take;
        size -= take;
        if (take < room)
            return;
        blocks(ctx->state.st32, ctx->buffer, 1);
    }
    const size_t whole = size / SHA256_BLOCK_LENGTH;
    if (whole > 0) {
        blocks(ctx->state.st32, p, whole);
        ctx->bitcount[0] += static_cast<uint64_t>(whole) * SHA256_BLOCK_LENGTH * 8;
        p += whole * SHA256_BLOCK_LENGTH;
        size -= whole * SHA256_BLOCK_LENGTH;
    }
    if (size > 0) {
        memcpy(ctx->buffer, p, size);
        ctx->bitcount[0] += static_cast<uint64_t>(size) << 3;
    }
}

void Sha256Update(SHA2_CTX *ctx, const void *data, size_t size)
{
    Sha256UpdateWith(ctx, data, size, ChosenSha256Blocks());
}
