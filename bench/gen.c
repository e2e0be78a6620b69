/* gen.c -- writes the benchmark's generated files: the same arguments give the same bytes. */
/* SPDX-License-Identifier: MIT */
/*
 *   bench_gen data SIZE SEED FILE   binary data that gzip -6 shrinks to about half, with the mix
 *                                   of literals and repeats that real resources have
 *   bench_gen text SIZE SEED FILE   lines of words, as notes, scripts and settings are
 *
 * Exit status 0, 1 when the file can't be written, 2 on a usage error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
  kWindow = 32768,    /* deflate's window: repeats reach back no further */
  kRepeatPercent = 23 /* share of steps that repeat earlier bytes: gzip -6 then halves it */
};

static uint64_t g_state;

/* xorshift64*: fast, and the same sequence on every machine. */
static uint64_t next_random(void) {
  g_state ^= g_state >> 12;
  g_state ^= g_state << 25;
  g_state ^= g_state >> 27;
  return g_state * 2685821657736338717ULL;
}

/* Random literals in short runs, and copies of 4 to 67 bytes from up to 32 KiB back. */
static int write_data(FILE* out, uint64_t size) {
  static unsigned char ring[kWindow];
  uint64_t made = 0;
  while (made < size) {
    const uint64_t r = next_random();
    unsigned length;
    if (made > 64 && (r % 100) < kRepeatPercent) {
      const uint64_t reach = made < kWindow ? made : kWindow;
      const uint64_t distance = 1 + (r >> 8) % reach;
      length = 4 + (unsigned)((r >> 32) % 64);
      for (unsigned i = 0; i < length && made < size; ++i, ++made) {
        const unsigned char byte = ring[(made - distance) % kWindow];
        ring[made % kWindow] = byte;
        if (putc(byte, out) == EOF) return -1;
      }
    } else {
      length = 1 + (unsigned)((r >> 8) % 16);
      for (unsigned i = 0; i < length && made < size; ++i, ++made) {
        const unsigned char byte = (unsigned char)(next_random() >> 56);
        ring[made % kWindow] = byte;
        if (putc(byte, out) == EOF) return -1;
      }
    }
  }
  return 0;
}

/* Words of 2 to 9 letters from a vocabulary of 512, 6 to 15 to a line. */
static int write_text(FILE* out, uint64_t size) {
  char words[512][10];
  for (int w = 0; w < 512; ++w) {
    const int letters = 2 + (int)(next_random() % 8);
    for (int i = 0; i < letters; ++i) words[w][i] = (char)('a' + next_random() % 26);
    words[w][letters] = '\0';
  }
  uint64_t made = 0;
  int on_line = 0;
  const int line_words = 6 + (int)(next_random() % 10);
  while (made < size) {
    const char* word = words[next_random() % 512];
    const size_t length = strlen(word);
    for (size_t i = 0; i < length && made < size; ++i, ++made) {
      if (putc(word[i], out) == EOF) return -1;
    }
    if (made < size) {
      const int end_line = ++on_line == line_words;
      if (end_line) on_line = 0;
      if (putc(end_line ? '\n' : ' ', out) == EOF) return -1;
      ++made;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "data") != 0 && strcmp(argv[1], "text") != 0)) {
    fputs("usage: bench_gen data|text SIZE SEED FILE\n", stderr);
    return 2;
  }
  const uint64_t size = strtoull(argv[2], NULL, 10);
  g_state = 0x9E3779B97F4A7C15ULL ^ (strtoull(argv[3], NULL, 10) * 0xBF58476D1CE4E5B9ULL);
  if (g_state == 0) g_state = 1;
  FILE* out = fopen(argv[4], "wb");
  if (out == NULL) {
    perror(argv[4]);
    return 1;
  }
  const int rc = argv[1][0] == 'd' ? write_data(out, size) : write_text(out, size);
  if (fclose(out) != 0 || rc != 0) {
    perror(argv[4]);
    return 1;
  }
  return 0;
}
