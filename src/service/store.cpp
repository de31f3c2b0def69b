#include "service/device_store.h"

namespace tarnvale::service {

DB& store() {
  static DeviceStore theStore;
  return theStore;
}

namespace {
// Created during static initialisation, before main, with both locks free.
[[maybe_unused]] DB& storeAtStartup = store();
}  // namespace

}  // namespace tarnvale::service
