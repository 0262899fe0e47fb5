/* Compares libsndfile's 32-bit float read of a WAV file, widened to double,
 * with the doubles FFmpeg's decoder hands to its filters (read as raw f64le
 * from standard input), and writes the float read as a 32-bit float WAV copy,
 * the way the measurement wrote its temporary file.
 *
 *   decode_identity FILE.wav COPY.wav < ffmpeg-f64le-output
 *
 * Exit status 0 when every sample is bit-identical and the counts agree. */
#include <sndfile.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE.wav COPY.wav < f64le\n", argv[0]);
        return 2;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
    if (!in) {
        fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(NULL));
        return 2;
    }
    const size_t count = (size_t)info.frames * (size_t)info.channels;
    float* samples = malloc(count * sizeof *samples + 1);
    const sf_count_t frames = sf_readf_float(in, samples, info.frames);
    sf_close(in);

    size_t compared = 0, differing = 0;
    double value;
    while (fread(&value, sizeof value, 1, stdin) == 1) {
        if (compared < (size_t)frames * (size_t)info.channels) {
            const double ours = (double)samples[compared];
            if (memcmp(&ours, &value, sizeof value) != 0) {
                if (differing < 5)
                    fprintf(stderr, "  sample %zu: libsndfile %.17g, FFmpeg %.17g\n", compared, ours, value);
                ++differing;
            }
        }
        ++compared;
    }

    SF_INFO out_info;
    memset(&out_info, 0, sizeof out_info);
    out_info.samplerate = info.samplerate;
    out_info.channels = info.channels;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &out_info);
    if (!out || sf_writef_float(out, samples, frames) != frames) {
        fprintf(stderr, "%s: cannot write the float copy\n", argv[2]);
        return 2;
    }
    sf_close(out);
    free(samples);

    const size_t expected = (size_t)frames * (size_t)info.channels;
    printf("  %s: %zu samples from libsndfile, %zu from FFmpeg, %zu differ\n", argv[1], expected, compared, differing);
    return (compared == expected && differing == 0) ? 0 : 1;
}
