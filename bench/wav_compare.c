/* Compares the audio of two sound files: same format, channels, rate and
 * length, and the largest sample difference in steps of the files' own
 * integer resolution (16-bit steps for 16-bit files, and so on).
 *
 *   wav_compare A.wav B.wav MAX_STEPS
 *
 * Exit status 0 when the layouts agree and no sample differs by more than
 * MAX_STEPS; prints one line either way. */
#include <sndfile.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int bits_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
        return 16;
    case SF_FORMAT_PCM_24:
        return 24;
    default:
        return 32;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s A.wav B.wav MAX_STEPS\n", argv[0]);
        return 2;
    }
    SF_INFO ia, ib;
    memset(&ia, 0, sizeof ia);
    memset(&ib, 0, sizeof ib);
    SNDFILE* a = sf_open(argv[1], SFM_READ, &ia);
    SNDFILE* b = sf_open(argv[2], SFM_READ, &ib);
    if (!a || !b) {
        fprintf(stderr, "cannot open %s\n", a ? argv[2] : argv[1]);
        return 2;
    }
    if (ia.format != ib.format || ia.channels != ib.channels || ia.samplerate != ib.samplerate
        || ia.frames != ib.frames) {
        printf("layout differs: format %#x/%#x, channels %d/%d, rate %d/%d, frames %lld/%lld\n", ia.format,
               ib.format, ia.channels, ib.channels, ia.samplerate, ib.samplerate, (long long)ia.frames,
               (long long)ib.frames);
        return 1;
    }
    const long long shift = 32 - bits_of(ia.format);
    enum { CHUNK = 65536 };
    int* xa = malloc(sizeof(int) * CHUNK * (size_t)ia.channels);
    int* xb = malloc(sizeof(int) * CHUNK * (size_t)ia.channels);
    long long max_steps = 0;
    for (;;) {
        const sf_count_t na = sf_readf_int(a, xa, CHUNK);
        const sf_count_t nb = sf_readf_int(b, xb, CHUNK);
        if (na != nb) {
            printf("reads differ\n");
            return 1;
        }
        if (na <= 0)
            break;
        for (sf_count_t i = 0; i < na * ia.channels; ++i) {
            long long d = ((long long)xa[i] - (long long)xb[i]) >> shift;
            if (d < 0)
                d = -d;
            if (d > max_steps)
                max_steps = d;
        }
    }
    const long long allowed = atoll(argv[3]);
    printf("%lld frames, largest difference %lld step(s)\n", (long long)ia.frames, max_steps);
    return max_steps <= allowed ? 0 : 1;
}
