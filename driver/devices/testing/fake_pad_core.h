/* What the fake pad libraries (fake_stpad.c, fake_wgss.c) share: one lock
 * over each library's state, the record of its calls, the pictures it was
 * given, the test's clock, and paths in UTF-16. Each library compiles its
 * own copy, which its exports alone reach. */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <uchar.h>

#define EXPORT __attribute__((visibility("default")))

/* The library's lock: held around every call and every test export. */
extern pthread_mutex_t fake_mu;

/* Adds one line "ms name args" to the record; fake_mu held. */
void fake_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Keeps a picture (the bytes are the fake's from now on); fake_mu held. */
void fake_keep_image(long long x, long long y, unsigned char *bytes, size_t len);

/* Forgets the record and the pictures; fake_mu held. */
void fake_forget(void);

/* Forgets the record, the pictures and the test's clock; fake_mu held. */
void fake_forget_all(void);

/* UTF-16 to UTF-8 (paths in tests are ASCII; others pass through). */
void fake_narrow(const char16_t *in, char *out, size_t cap);

/* The test's side, each under fake_mu. */

/* Copies the call record into buf (NUL-ended, cut at cap) and returns its
 * full length. */
size_t fake_copy_calls(char *buf, size_t cap);
size_t fake_image_count(void);
/* Copies picture i's bytes into buf (up to cap) and returns its length, or
 * 0 when there is no such picture. */
size_t fake_copy_image(size_t i, long long *x, long long *y, unsigned char *buf, size_t cap);
void fake_set_clock(long long (*fn)(void));
