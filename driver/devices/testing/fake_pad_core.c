/*
 * Collects what the fake libraries are told: a growing text with one line per call, and a growing
 * array of pictures. The recording, keeping and forgetting functions take no lock themselves and
 * rely on their caller holding it. The copying, counting and clock functions lock for themselves,
 * so calling one with the lock held would deadlock.
 */
#include "fake_pad_core.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct image {
  long long x, y;
  unsigned char *bytes;
  size_t len;
};

pthread_mutex_t fake_mu = PTHREAD_MUTEX_INITIALIZER;
static char *calls; /* guarded by fake_mu: one line per call */
static size_t calls_len, calls_cap;
static struct image *images; /* guarded by fake_mu */
static size_t images_len, images_cap;
static long long (*now_ms)(void); /* guarded by fake_mu: the test's clock */

void fake_record(const char *fmt, ...) {
  char line[1024];
  long long t = now_ms != NULL ? now_ms() : 0;
  int n = snprintf(line, sizeof line, "%lld ", t);
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
  va_end(ap);
  /* vsnprintf returns the uncut length, so a long call is clamped to 1022 here and its newline
     still fits. */
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  if (calls_len + (size_t)n + 1 > calls_cap) {
    calls_cap = (calls_len + (size_t)n + 1) * 2;
    calls = realloc(calls, calls_cap);
  }
  memcpy(calls + calls_len, line, (size_t)n);
  calls_len += (size_t)n;
  calls[calls_len] = '\0';
}

void fake_keep_image(long long x, long long y, unsigned char *bytes, size_t len) {
  if (images_len == images_cap) {
    images_cap = images_cap ? images_cap * 2 : 8;
    images = realloc(images, images_cap * sizeof *images);
  }
  images[images_len].x = x;
  images[images_len].y = y;
  images[images_len].bytes = bytes;
  images[images_len].len = len;
  ++images_len;
}

void fake_forget(void) {
  /* Both buffers keep their capacity for reuse; only the picture bytes are freed. */
  calls_len = 0;
  if (calls) calls[0] = '\0';
  for (size_t i = 0; i < images_len; ++i) free(images[i].bytes);
  images_len = 0;
}

void fake_forget_all(void) {
  fake_forget();
  now_ms = NULL;
}

void fake_narrow(const char16_t *in, char *out, size_t cap) {
  size_t n = 0;
  /* Leaves room for the longest form, three bytes, and the NUL. */
  for (; *in != 0 && n + 4 < cap; ++in) {
    unsigned c = *in;
    if (c < 0x80) {
      out[n++] = (char)c;
    } else if (c < 0x800) {
      /* For example 0xE9 becomes C3 A9. */
      out[n++] = (char)(0xC0 | (c >> 6));
      out[n++] = (char)(0x80 | (c & 0x3F));
    } else {
      out[n++] = (char)(0xE0 | (c >> 12));
      out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[n++] = (char)(0x80 | (c & 0x3F));
    }
  }
  out[n] = '\0';
}

/* The full length comes back even when cut, so a first call with cap 0 sizes the buffer: 25 bytes
   into cap 10 copies 9 and returns 25. */
size_t fake_copy_calls(char *buf, size_t cap) {
  pthread_mutex_lock(&fake_mu);
  size_t n = calls_len;
  if (cap > 0) {
    size_t k = n < cap - 1 ? n : cap - 1;
    if (k > 0) memcpy(buf, calls, k);
    buf[k] = '\0';
  }
  pthread_mutex_unlock(&fake_mu);
  return n;
}

size_t fake_image_count(void) {
  pthread_mutex_lock(&fake_mu);
  size_t n = images_len;
  pthread_mutex_unlock(&fake_mu);
  return n;
}

size_t fake_copy_image(size_t i, long long *x, long long *y, unsigned char *buf, size_t cap) {
  pthread_mutex_lock(&fake_mu);
  size_t n = 0;
  if (i < images_len) {
    n = images[i].len;
    if (x) *x = images[i].x;
    if (y) *y = images[i].y;
    if (buf) memcpy(buf, images[i].bytes, n < cap ? n : cap);
  }
  pthread_mutex_unlock(&fake_mu);
  return n;
}

/* fn later runs inside fake_record under the lock, so it must not call back into a locking
   function. */
void fake_set_clock(long long (*fn)(void)) {
  pthread_mutex_lock(&fake_mu);
  now_ms = fn;
  pthread_mutex_unlock(&fake_mu);
}
