/* A plain PSD converter on stb_image, the small-program peer of the
 * benchmarks: decodes the composite image asking for 3 components (1 for
 * a greyscale file) and writes the pixels of the PPM or PGM with one write.
 *
 *   stb_psd_to_pnm IN.psd OUT.ppm|OUT.pgm
 */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#include <stb/stb_image.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: stb_psd_to_pnm IN.psd OUT.ppm|OUT.pgm\n");
        return 2;
    }
    int width, height, channels;
    if (!stbi_info(argv[1], &width, &height, &channels)) {
        fprintf(stderr, "%s: %s\n", argv[1], stbi_failure_reason());
        return 1;
    }
    const int wanted = channels >= 3 ? 3 : 1;
    unsigned char* pixels = stbi_load(argv[1], &width, &height, &channels, wanted);
    if (!pixels) {
        fprintf(stderr, "%s: %s\n", argv[1], stbi_failure_reason());
        return 1;
    }
    const size_t bytes = (size_t)width * (size_t)height * (size_t)wanted;
    FILE* out = fopen(argv[2], "wb");
    int ok = out != NULL;
    /* The header into stdio's buffer, then the pixels in one write. */
    if (ok) ok = fprintf(out, "P%c\n%d %d\n255\n", wanted == 3 ? '6' : '5', width, height) > 0;
    if (ok) ok = fwrite(pixels, 1, bytes, out) == bytes;
    if (out && fclose(out) != 0) ok = 0;
    stbi_image_free(pixels);
    if (!ok) {
        fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
