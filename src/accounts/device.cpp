/*
 * Checks a device description and writes it as a row inside the caller's transaction. Both go
 * through kDeviceMembers, so its order decides which error is reported and what a rule's indexes
 * mean. Validating beforehand and committing afterwards are left to the caller.
 */
#include "accounts/device.hpp"

namespace vask::accounts {

std::optional<std::string> firstMissing(std::initializer_list<Required> fields) {
  for (const auto& f : fields) {
    if (f.value.empty()) return std::string(f.name) + " is required";
  }
  return std::nullopt;
}

std::optional<std::string> validateDevice(const store::DeviceInfo& d) {
  for (std::size_t i = 0; i < kDeviceMembers.size(); ++i) {
    if (i != kDeviceIPMember && (d.*kDeviceMembers[i].field).empty()) {
      return "device." + std::string(kDeviceMembers[i].name) + " is required";
    }
  }
  // A second pass, so that an empty timezone is reported before an overlong os. Sizes are bytes,
  // not characters: 256 pass, 257 do not.
  for (std::size_t i = 0; i < kDeviceMembers.size(); ++i) {
    if (i != kDeviceIPMember && (d.*kDeviceMembers[i].field).size() > kMaxDeviceTextBytes) {
      return "device." + std::string(kDeviceMembers[i].name) + " is too long";
    }
  }
  return std::nullopt;
}

Result<std::string> upsertDevice(store::Tx& tx, const Context& ctx, const store::DeviceInfo& d,
                                 const DeviceUpsertRule& rule) {
  auto step = [&rule](std::string_view name, const Error& e) { return rule.namedSteps ? fail(name, e) : fail(e); };
  // Must precede the lookup: a rival writer waits here, then finds the row already committed.
  if (auto st = tx.LockKey(ctx, store::deviceLockKey(d.DeviceID)); !st) return step("lock device", st.error());

  auto found =
      rule.firstOfDuplicates ? tx.FirstDeviceByClientID(ctx, d.DeviceID) : tx.DeviceByClientID(ctx, d.DeviceID);
  if (found) {
    // Members the rule leaves out stay nullopt, unlike listed empty ones, which are set to "".
    store::DeviceUpdate up;
    for (auto i : rule.updated)
      up.*store::kDeviceFieldMembers<std::optional<std::string>>[i] = d.*kDeviceMembers[i].field;
    auto updated = tx.UpdateDevice(ctx, found->ID, up);
    if (!updated) return step("update device", updated.error());
    return std::move(updated->ID);
  }
  // Only NotFound may go on to create; after NotSingular, an insert would add yet another
  // duplicate.
  if (!found.error().is(ErrorKind::NotFound)) return step("query device by deviceId", found.error());
  auto created = tx.CreateDevice(ctx, store::DeviceCreate::from(d));
  if (!created) return step("create device", created.error());
  return std::move(created->ID);
}

}  // namespace vask::accounts
