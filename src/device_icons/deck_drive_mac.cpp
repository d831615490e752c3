#include "device_icons/deck_drive.h"

namespace ostrel {

namespace {
// No drive layer on macOS yet: storage mode ends in the drive poll's time-out there.
class NoDeckDrive : public DeckDriveAccess {
 public:
  std::optional<QString> find() override { return std::nullopt; }
  bool eject(const QString&) override { return false; }
};
}  // namespace

std::shared_ptr<DeckDriveAccess> _platform_deck_drive_access() { return std::make_shared<NoDeckDrive>(); }

}  // namespace ostrel
