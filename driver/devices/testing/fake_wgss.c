/* A stand-in for the Wacom STU library, for tests: USB interface and tablet
 * objects made from a device path, whole-screen 1-bit pictures and the
 * backlight brightness. Every call is recorded with its arguments, and every
 * picture written is kept (its bytes) for the test to read through the
 * fake_wgss_* exports.
 *
 * Variants by compile definition:
 *   FAKE_NO_ATTACH   WacomGSS_Tablet_attach left out
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fake_pad_core.h"

#define ERR_HANDLE -2
#define ERR_NOT_ATTACHED -3
#define ERR_NOT_REPORTED -4
#define MAX_OBJECTS 64

struct capability {
  uint16_t screenWidth, screenHeight;
};
struct information {
  char modelName[64];
};

static int interfaces[MAX_OBJECTS]; /* guarded by fake_mu: 1 = live */
static int tablets[MAX_OBJECTS];    /* guarded by fake_mu: 1 = live, 2 = attached */
static int next_interface, next_tablet;
static struct capability cap;     /* guarded by fake_mu; 0 x 0 = not reported */
static struct information info;   /* guarded by fake_mu; "" = not reported */
static int info_set;
static uint16_t brightness;       /* guarded by fake_mu */

/* Handles: interfaces 0x1000 + i, tablets 0x2000 + i. */
static int interface_index(intptr_t h) {
  intptr_t i = h - 0x1000;
  return i >= 0 && i < MAX_OBJECTS && interfaces[i] ? (int)i : -1;
}
static int tablet_index(intptr_t h) {
  intptr_t i = h - 0x2000;
  return i >= 0 && i < MAX_OBJECTS && tablets[i] ? (int)i : -1;
}

EXPORT intptr_t WacomGSS_UsbInterface_create_2_wc(intptr_t path, intptr_t a, intptr_t b, intptr_t cell) {
  char name[4096];
  fake_narrow((const char16_t *)path, name, sizeof name);
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_UsbInterface_create_2_wc %s %lld %lld", name, (long long)a, (long long)b);
  intptr_t rc = ERR_HANDLE;
  if (next_interface < MAX_OBJECTS && cell != 0) {
    interfaces[next_interface] = 1;
    *(intptr_t *)cell = 0x1000 + next_interface++;
    rc = 0;
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Interface_free(intptr_t h) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Interface_free %lld", (long long)h);
  int i = interface_index(h);
  if (i >= 0) interfaces[i] = 0;
  pthread_mutex_unlock(&fake_mu);
  return i >= 0 ? 0 : ERR_HANDLE;
}

EXPORT intptr_t WacomGSS_Tablet_create_1(intptr_t cell) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_create_1");
  intptr_t rc = ERR_HANDLE;
  if (next_tablet < MAX_OBJECTS && cell != 0) {
    tablets[next_tablet] = 1;
    *(intptr_t *)cell = 0x2000 + next_tablet++;
    rc = 0;
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Tablet_free(intptr_t h) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_free %lld", (long long)h);
  int i = tablet_index(h);
  if (i >= 0) tablets[i] = 0;
  pthread_mutex_unlock(&fake_mu);
  return i >= 0 ? 0 : ERR_HANDLE;
}

#ifndef FAKE_NO_ATTACH
EXPORT intptr_t WacomGSS_Tablet_attach(intptr_t tablet, intptr_t intf) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_attach %lld %lld", (long long)tablet, (long long)intf);
  int t = tablet_index(tablet), i = interface_index(intf);
  if (t >= 0 && i >= 0) tablets[t] = 2;
  pthread_mutex_unlock(&fake_mu);
  return t >= 0 && i >= 0 ? 0 : ERR_HANDLE;
}
#endif

EXPORT intptr_t WacomGSS_Tablet_disconnect(intptr_t h) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_disconnect %lld", (long long)h);
  int t = tablet_index(h);
  if (t >= 0) tablets[t] = 1;
  pthread_mutex_unlock(&fake_mu);
  return t >= 0 ? 0 : ERR_HANDLE;
}

/* The attached tablet of a handle, or an error code. */
static intptr_t attached(intptr_t h) {
  int t = tablet_index(h);
  if (t < 0) return ERR_HANDLE;
  return tablets[t] == 2 ? 0 : ERR_NOT_ATTACHED;
}

EXPORT intptr_t WacomGSS_Tablet_getCapability(intptr_t h, intptr_t size, intptr_t cell) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_getCapability %lld %lld", (long long)h, (long long)size);
  intptr_t rc = attached(h);
  if (rc == 0 && (cap.screenWidth == 0 && cap.screenHeight == 0)) rc = ERR_NOT_REPORTED;
  if (rc == 0 && size == (intptr_t)sizeof cap) *(struct capability **)cell = &cap;
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Tablet_getInformation(intptr_t h, intptr_t size, intptr_t cell) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_getInformation %lld %lld", (long long)h, (long long)size);
  intptr_t rc = attached(h);
  if (rc == 0 && !info_set) rc = ERR_NOT_REPORTED;
  if (rc == 0 && size == (intptr_t)sizeof info) *(struct information **)cell = &info;
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Tablet_writeImage(intptr_t h, intptr_t mode, intptr_t data, intptr_t len) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_writeImage %lld %lld %lld", (long long)h, (long long)mode, (long long)len);
  intptr_t rc = attached(h);
  if (rc == 0) {
    unsigned char *bytes = malloc(len > 0 ? (size_t)len : 1);
    memcpy(bytes, (const void *)data, (size_t)len);
    fake_keep_image(0, 0, bytes, (size_t)len);
  }
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Tablet_setBacklightBrightness(intptr_t h, intptr_t value) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_setBacklightBrightness %lld %lld", (long long)h, (long long)value);
  intptr_t rc = attached(h);
  if (rc == 0) brightness = (uint16_t)value;
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

EXPORT intptr_t WacomGSS_Tablet_getBacklightBrightness(intptr_t h, intptr_t cell) {
  pthread_mutex_lock(&fake_mu);
  fake_record("WacomGSS_Tablet_getBacklightBrightness %lld", (long long)h);
  intptr_t rc = attached(h);
  if (rc == 0) *(uint16_t *)cell = brightness;
  pthread_mutex_unlock(&fake_mu);
  return rc;
}

/* The test's side. */

EXPORT size_t fake_wgss_calls(char *buf, size_t cap_) { return fake_copy_calls(buf, cap_); }

EXPORT size_t fake_wgss_image_count(void) { return fake_image_count(); }

/* Whole-screen pictures: at (0, 0). */
EXPORT size_t fake_wgss_image(size_t i, long long *x, long long *y, unsigned char *buf, size_t cap_) {
  return fake_copy_image(i, x, y, buf, cap_);
}

/* Forgets what the tablet reports; called with fake_mu held. */
static void forget_tablet_report(void) {
  cap.screenWidth = cap.screenHeight = 0;
  memset(&info, 0, sizeof info);
  info_set = 0;
}

/* Forgets the record, the pictures and what the tablet reports. */
EXPORT void fake_wgss_reset(void) {
  pthread_mutex_lock(&fake_mu);
  fake_forget();
  forget_tablet_report();
  pthread_mutex_unlock(&fake_mu);
}

/* Back to the state of a newly loaded library: the record, the pictures,
 * what the tablet reports, its brightness, the clock and every interface
 * and tablet made. The driver never unloads the library, so without this
 * the objects of one test would meet the next (and run out). */
EXPORT void fake_wgss_reset_all(void) {
  pthread_mutex_lock(&fake_mu);
  fake_forget_all();
  forget_tablet_report();
  brightness = 0;
  memset(interfaces, 0, sizeof interfaces);
  memset(tablets, 0, sizeof tablets);
  next_interface = next_tablet = 0;
  pthread_mutex_unlock(&fake_mu);
}

EXPORT void fake_wgss_set_clock(long long (*fn)(void)) { fake_set_clock(fn); }

/* What the tablet reports: its screen (0 x 0: nothing) and its model name
 * (64 bytes as given; NULL: nothing). */
EXPORT void fake_wgss_set_tablet(int width, int height, const char *model, size_t model_len) {
  pthread_mutex_lock(&fake_mu);
  cap.screenWidth = (uint16_t)width;
  cap.screenHeight = (uint16_t)height;
  memset(&info, 0, sizeof info);
  info_set = model != NULL;
  if (model != NULL) memcpy(info.modelName, model, model_len < 64 ? model_len : 64);
  pthread_mutex_unlock(&fake_mu);
}

EXPORT void fake_wgss_set_brightness(int value) {
  pthread_mutex_lock(&fake_mu);
  brightness = (uint16_t)value;
  pthread_mutex_unlock(&fake_mu);
}
