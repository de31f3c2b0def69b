/*
 * Chains query, scan and read hook: the first step that fails ends the read, and its error is
 * returned beside a default device, never a half-filled one.
 */
#include "store/device_row.h"

#include <array>

namespace tarnvale::store {

Result<model::Device> readDeviceRow(db::Connection& conn, std::string_view sql, const std::string& devId) {
  const std::array<db::Param, 2> params{devId, devId};
  auto row = conn.firstRow(sql, params);
  if (row.error) return {{}, std::move(row.error)};
  model::Device device;
  if (auto err = device.Scan(row.value)) return {{}, std::move(err)};
  if (auto err = device.AfterFind()) return {{}, std::move(err)};
  return {std::move(device), std::nullopt};
}

}  // namespace tarnvale::store
