/* The I/O floor of a conversion: reads IN to its end and writes BYTES bytes
 * to OUT, in blocks of 1 MiB, doing nothing else. Timed like the
 * converters (the whole process), it is what no converter can beat.
 *
 *   io_floor IN OUT BYTES
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef O_BINARY
#define O_BINARY 0
#endif

enum { kBlock = 1 << 20 };

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: io_floor IN OUT BYTES\n");
        return 2;
    }
    static char block[kBlock];
    const int in = open(argv[1], O_RDONLY | O_BINARY);
    if (in < 0) {
        perror(argv[1]);
        return 1;
    }
    ssize_t n;
    while ((n = read(in, block, kBlock)) > 0) {
    }
    close(in);
    if (n < 0) {
        perror(argv[1]);
        return 1;
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    if (out < 0) {
        perror(argv[2]);
        return 1;
    }
    for (unsigned long long left = strtoull(argv[3], NULL, 10); left > 0;) {
        const size_t size = left < kBlock ? (size_t)left : kBlock;
        const ssize_t w = write(out, block, size);
        if (w <= 0) {
            perror(argv[2]);
            return 1;
        }
        left -= (unsigned long long)w;
    }
    return close(out) == 0 ? 0 : 1;
}
