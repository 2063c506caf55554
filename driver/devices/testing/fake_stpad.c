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
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "fake_pad_core.h"

#ifndef FAKE_PADS
#define FAKE_PADS 1
#endif
#ifndef FAKE_WIDTH
#define FAKE_WIDTH 640
#endif
#define FAKE_HEIGHT 480
#define MAX_PADS 8

/* Error codes of this fake. */
#define ERR_NO_PAD -3
#define ERR_NOT_OPEN -4
#define ERR_ALREADY_OPEN -5
#define ERR_FILE -6
#define ERR_LEVEL -7

static int open_pads[MAX_PADS];  /* guarded by fake_mu */
static long long backlight;      /* guarded by fake_mu */

static int any_open(void) {
  for (int i = 0; i < MAX_PADS; ++i)
    if (open_pads[i]) return 1;
  return 0;
}

#ifndef FAKE_NO_CONTROL_EXIT
EXPORT intptr_t STControlExit(void) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STControlExit");
  pthread_mutex_unlock(&fake_mu);
  return 0;
}
#endif

EXPORT intptr_t STDeviceGetCount(void) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDeviceGetCount");
  pthread_mutex_unlock(&fake_mu);
  return FAKE_PADS;
}

EXPORT intptr_t STDeviceOpen(intptr_t index, intptr_t mode) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDeviceOpen %lld %lld", (long long)index, (long long)mode);
  intptr_t rc = 0;
  if (index < 0 || index >= FAKE_PADS || index >= MAX_PADS) {
    rc = ERR_NO_PAD;
  } else if (open_pads[index]) {
    rc = ERR_ALREADY_OPEN;
  } else {
    open_pads[index] = 1;
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t STDeviceClose(intptr_t index) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDeviceClose %lld", (long long)index);
  intptr_t rc = 0;
  if (index < 0 || index >= MAX_PADS || !open_pads[index]) {
    rc = ERR_NOT_OPEN;
  } else {
    open_pads[index] = 0;
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

#ifndef FAKE_NO_SET_IMAGE
EXPORT intptr_t STDisplaySetImageFromFile(intptr_t x, intptr_t y, intptr_t path) {
  char name[4096];
  fake_narrow((const char16_t *)path, name, sizeof name);
  pthread_mutex_lock(&fake_mu);
  fake_record("STDisplaySetImageFromFile %lld %lld %s", (long long)x, (long long)y, name);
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
      fake_keep_image(x, y, buf, len);
    }
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}
#endif

EXPORT intptr_t STDisplayGetWidth(void) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDisplayGetWidth");
  pthread_mutex_unlock(&fake_mu);
  return FAKE_WIDTH;
}

EXPORT intptr_t STDisplayGetHeight(void) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDisplayGetHeight");
  pthread_mutex_unlock(&fake_mu);
  return FAKE_HEIGHT;
}

EXPORT intptr_t STDisplaySetBacklight(intptr_t level) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDisplaySetBacklight %lld", (long long)level);
  intptr_t rc = 0;
  if (!any_open()) {
    rc = ERR_NOT_OPEN;
  } else if (level < 0 || level > 3) {
    rc = ERR_LEVEL;
  } else {
    backlight = level;
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t STDisplayGetBacklight(void) {
  pthread_mutex_lock(&fake_mu);
  fake_record("STDisplayGetBacklight");
  intptr_t v = backlight;
  pthread_mutex_unlock(&fake_mu);
  return v;
}

/* The test's side. */

EXPORT size_t fake_stpad_calls(char *buf, size_t cap) { return fake_copy_calls(buf, cap); }

EXPORT size_t fake_stpad_image_count(void) { return fake_image_count(); }

EXPORT size_t fake_stpad_image(size_t i, long long *x, long long *y, unsigned char *buf, size_t cap) {
  return fake_copy_image(i, x, y, buf, cap);
}

/* Forgets the record and the pictures; open pads stay open. */
EXPORT void fake_stpad_reset(void) {
  pthread_mutex_lock(&fake_mu);
  fake_forget();
  pthread_mutex_unlock(&fake_mu);
}

/* Back to the state of a newly loaded library: the record, the pictures,
 * the clock, the backlight and every pad closed. The driver never unloads
 * the library, so without this a pad one test left open would be open in
 * the next. */
EXPORT void fake_stpad_reset_all(void) {
  pthread_mutex_lock(&fake_mu);
  fake_forget_all();
  for (int i = 0; i < MAX_PADS; ++i) open_pads[i] = 0;
  backlight = 0;
  pthread_mutex_unlock(&fake_mu);
}

EXPORT void fake_stpad_set_clock(long long (*fn)(void)) { fake_set_clock(fn); }
