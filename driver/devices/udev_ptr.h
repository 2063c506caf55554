// Owning pointers of libudev's objects, unreferenced at their end.
//
//   devices::UdevPtr<udev> u(udev_new());
//   devices::UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
#pragma once

#include <libudev.h>

#include <memory>

namespace kestova::driver::devices {

struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

}  // namespace kestova::driver::devices
