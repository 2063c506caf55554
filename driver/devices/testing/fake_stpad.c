/* A stand-in for the Signotec pad library, for tests: pads that are only
 * counted, opened and closed, and shown pictures. Every call is recorded
 * with its arguments, and every picture shown is kept (the PNG file's
 * bytes) for the test to read through the fake_stpad_* exports.
 *
 * Variants by compile definition:
 *   FAKE_NO_CONTROL_EXIT       STControlExit left out
 *   FAKE_NO_SET_IMAGE          STDisplaySetImageFromFile left out
 *   FAKE_PADS=n                n pads attached (default 1)
 *   FAKE_WIDTH=n               the reported display width (default 640)
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#ifndef FAKE_PADS
#define FAKE_PADS 1
#endif
#ifndef FAKE_WIDTH
#define FAKE_WIDTH 640
#endif
#define FAKE_HEIGHT 480
#define MAX_PADS 8

#define EXPORT __attribute__((visibility("default")))

/* Error codes of this fake. */
#define ERR_NO_PAD -3
#define ERR_NOT_OPEN -4
#define ERR_ALREADY_OPEN -5
#define ERR_FILE -6
#define ERR_LEVEL -7

struct image {
  long long x, y;
  unsigned char *bytes;
  size_t len;
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char *calls;           /* guarded by mu: one line per call */
static size_t calls_len, calls_cap;
static struct image *images;  /* guarded by mu */
static size_t images_len, images_cap;
static int open_pads[MAX_PADS];  /* guarded by mu */
static long long backlight;      /* guarded by mu */
static long long (*now_ms)(void); /* guarded by mu: the test's clock */

static void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void record(const char *fmt, ...) {
  char line[1024];
  long long t = now_ms != NULL ? now_ms() : 0;
  int n = snprintf(line, sizeof line, "%lld ", t);
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
  va_end(ap);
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

static int any_open(void) {
  for (int i = 0; i < MAX_PADS; ++i)
    if (open_pads[i]) return 1;
  return 0;
}

#ifndef FAKE_NO_CONTROL_EXIT
EXPORT intptr_t STControlExit(void) {
  pthread_mutex_lock(&mu);
  record("STControlExit");
  pthread_mutex_unlock(&mu);
  return 0;
}
#endif

EXPORT intptr_t STDeviceGetCount(void) {
  pthread_mutex_lock(&mu);
  record("STDeviceGetCount");
  pthread_mutex_unlock(&mu);
  return FAKE_PADS;
}

EXPORT intptr_t STDeviceOpen(intptr_t index, intptr_t mode) {
  pthread_mutex_lock(&mu);
  record("STDeviceOpen %lld %lld", (long long)index, (long long)mode);
  intptr_t rc = 0;
  if (index < 0 || index >= FAKE_PADS || index >= MAX_PADS) {
    rc = ERR_NO_PAD;
  } else if (open_pads[index]) {
    rc = ERR_ALREADY_OPEN;
  } else {
    open_pads[index] = 1;
  }
  pthread_mutex_unlock(&mu);
  return rc;
}

EXPORT intptr_t STDeviceClose(intptr_t index) {
  pthread_mutex_lock(&mu);
  record("STDeviceClose %lld", (long long)index);
  intptr_t rc = 0;
  if (index < 0 || index >= MAX_PADS || !open_pads[index]) {
    rc = ERR_NOT_OPEN;
  } else {
    open_pads[index] = 0;
  }
  pthread_mutex_unlock(&mu);
  return rc;
}

/* UTF-16 to UTF-8 (paths in tests are ASCII; others pass through). */
static void narrow(const char16_t *in, char *out, size_t cap) {
  size_t n = 0;
  for (; *in != 0 && n + 4 < cap; ++in) {
    unsigned c = *in;
    if (c < 0x80) {
      out[n++] = (char)c;
    } else if (c < 0x800) {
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

#ifndef FAKE_NO_SET_IMAGE
EXPORT intptr_t STDisplaySetImageFromFile(intptr_t x, intptr_t y, intptr_t path) {
  char name[4096];
  narrow((const char16_t *)path, name, sizeof name);
  pthread_mutex_lock(&mu);
  record("STDisplaySetImageFromFile %lld %lld %s", (long long)x, (long long)y, name);
  intptr_t rc = 0;
  if (!any_open()) {
    rc = ERR_NOT_OPEN;
  } else {
    FILE *f = fopen(name, "rb");
    if (f == NULL) {
      rc = ERR_FILE;
    } else {
      unsigned char *buf = NULL;
      size_t len = 0, cap = 0;
      for (;;) {
        if (len + 65536 > cap) {
          cap = (len + 65536) * 2;
          buf = realloc(buf, cap);
        }
        size_t k = fread(buf + len, 1, cap - len, f);
        if (k == 0) break;
        len += k;
      }
      fclose(f);
      if (images_len == images_cap) {
        images_cap = images_cap ? images_cap * 2 : 8;
        images = realloc(images, images_cap * sizeof *images);
      }
      images[images_len].x = x;
      images[images_len].y = y;
      images[images_len].bytes = buf;
      images[images_len].len = len;
      ++images_len;
    }
  }
  pthread_mutex_unlock(&mu);
  return rc;
}
#endif

EXPORT intptr_t STDisplayGetWidth(void) {
  pthread_mutex_lock(&mu);
  record("STDisplayGetWidth");
  pthread_mutex_unlock(&mu);
  return FAKE_WIDTH;
}

EXPORT intptr_t STDisplayGetHeight(void) {
  pthread_mutex_lock(&mu);
  record("STDisplayGetHeight");
  pthread_mutex_unlock(&mu);
  return FAKE_HEIGHT;
}

EXPORT intptr_t STDisplaySetBacklight(intptr_t level) {
  pthread_mutex_lock(&mu);
  record("STDisplaySetBacklight %lld", (long long)level);
  intptr_t rc = 0;
  if (!any_open()) {
    rc = ERR_NOT_OPEN;
  } else if (level < 0 || level > 3) {
    rc = ERR_LEVEL;
  } else {
    backlight = level;
  }
  pthread_mutex_unlock(&mu);
  return rc;
}

EXPORT intptr_t STDisplayGetBacklight(void) {
  pthread_mutex_lock(&mu);
  record("STDisplayGetBacklight");
  intptr_t v = backlight;
  pthread_mutex_unlock(&mu);
  return v;
}

/* The test's side. */

/* Copies the call record into buf (NUL-ended, cut at cap) and returns its
 * full length. */
EXPORT size_t fake_stpad_calls(char *buf, size_t cap) {
  pthread_mutex_lock(&mu);
  size_t n = calls_len;
  if (cap > 0) {
    size_t k = n < cap - 1 ? n : cap - 1;
    if (k > 0) memcpy(buf, calls, k);
    buf[k] = '\0';
  }
  pthread_mutex_unlock(&mu);
  return n;
}

EXPORT size_t fake_stpad_image_count(void) {
  pthread_mutex_lock(&mu);
  size_t n = images_len;
  pthread_mutex_unlock(&mu);
  return n;
}

/* Copies picture i's bytes into buf (up to cap) and returns its length, or
 * 0 when there is no such picture. */
EXPORT size_t fake_stpad_image(size_t i, long long *x, long long *y, unsigned char *buf, size_t cap) {
  pthread_mutex_lock(&mu);
  size_t n = 0;
  if (i < images_len) {
    n = images[i].len;
    if (x) *x = images[i].x;
    if (y) *y = images[i].y;
    if (buf) memcpy(buf, images[i].bytes, n < cap ? n : cap);
  }
  pthread_mutex_unlock(&mu);
  return n;
}

/* Forgets the record and the pictures; open pads stay open. */
EXPORT void fake_stpad_reset(void) {
  pthread_mutex_lock(&mu);
  calls_len = 0;
  if (calls) calls[0] = '\0';
  for (size_t i = 0; i < images_len; ++i) free(images[i].bytes);
  images_len = 0;
  pthread_mutex_unlock(&mu);
}

EXPORT void fake_stpad_set_clock(long long (*fn)(void)) {
  pthread_mutex_lock(&mu);
  now_ms = fn;
  pthread_mutex_unlock(&mu);
}
