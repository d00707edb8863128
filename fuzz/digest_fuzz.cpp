// SHA-256's two paths over arbitrary messages fed in arbitrary pieces: the
// SHA extensions' block function (where this processor has them) and
// libmd's own must leave the same digest, and the dispatch's handling of
// the context between pieces must be libmd's, whose SHA256Final reads it.
//
// Input: one byte whose bits choose the first piece's offset from a block
// edge, one byte for the pieces' size, then the message. Where the
// processor has no SHA extensions the dispatch is libmd's and only the
// pieces are compared.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sha2.h>

#include "payload/digest.h"
#include "payload/sha256ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t first = data[0];
    const size_t step = 1 + static_cast<size_t>(data[1]) * 3;
    const uint8_t *msg = data + 2;
    const size_t n = size - 2;

    SHA2_CTX whole;
    SHA256Init(&whole);
    SHA256Update(&whole, msg, n);
    unsigned char want[DIGEST_SIZE];
    SHA256Final(want, &whole);

    const Sha256BlockRun paths[] = {nullptr, Sha256BlocksFor(AskShaCpuid())};
    for (Sha256BlockRun blocks : paths) {
        SHA2_CTX ctx;
        SHA256Init(&ctx);
        size_t at = first < n ? first : n;
        Sha256UpdateWith(&ctx, msg, at, blocks);
        while (at < n) {
            const size_t take = step < n - at ? step : n - at;
            Sha256UpdateWith(&ctx, msg + at, take, blocks);
            at += take;
        }
        unsigned char got[DIGEST_SIZE];
        SHA256Final(got, &ctx);
        if (memcmp(got, want, sizeof got) != 0)
            abort();
        // The block function alone, on the whole blocks of the message.
        if (blocks != nullptr && n >= 64) {
            uint32_t a[8], b[8];
            memcpy(a, ctx.state.st32, sizeof a);
            memcpy(b, a, sizeof b);
            for (size_t k = 0; k + 64 <= n; k += 64)
                SHA256Transform(a, msg + k);
            blocks(b, msg, n / 64);
            if (memcmp(a, b, sizeof a) != 0)
                abort();
        }
    }
    return 0;
}
