/* inflate.c -- the floor of the gzip stage: zlib's own inflate of a gzip file, output dropped. */
/* SPDX-License-Identifier: MIT */
/*   bench_inflate FILE   exit status 0 when the stream ended well, 1 otherwise */
#include <stdio.h>
#include <zlib.h>

enum { kInSize = 128 * 1024, kOutSize = 256 * 1024 }; /* as the gzip stage's zlib buffers */
#define kGunzipWindowBits (15 + 16)                   /* +16: a gzip wrapper, not zlib's */

int main(int argc, char** argv) {
  static unsigned char in[kInSize], out[kOutSize];
  FILE* file = argc == 2 ? fopen(argv[1], "rb") : NULL;
  z_stream z = {0};
  if (file == NULL || inflateInit2(&z, kGunzipWindowBits) != Z_OK) return 1;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.avail_in = (uInt)fread(in, 1, kInSize, file);
    if (z.avail_in == 0) break; /* the file ended before the stream */
    z.next_in = in;
    do {
      z.next_out = out;
      z.avail_out = kOutSize;
      rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK && z.avail_in > 0);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  inflateEnd(&z);
  fclose(file);
  return rc == Z_STREAM_END ? 0 : 1;
}
