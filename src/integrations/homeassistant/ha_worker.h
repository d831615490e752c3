#pragma once
// Slider-driven Home Assistant light changes, newest value per slider only.
#include "integrations/common/coalescing_worker.h"
#include "integrations/homeassistant/home_assistant_client.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace ostrel {

struct HaLightJob {
  QStringList entities;
  QString control;  // "brightness", "color" or "color_temp"
  int value = 0;    // slider percent 0-100
  std::shared_ptr<HomeAssistantClient> client;
};

class _HAWorker : public _CoalescingWorker<HaLightJob> {
 public:
  void submit(int idx, const QStringList& entities, const QString& control, int value,
              std::shared_ptr<HomeAssistantClient> client);

  // The service field for a control and percent ("brightness" -> {"brightness": 0-255}, ...);
  // null for a control that sends nothing.
  static Json light_field(const QString& control, int value);

 protected:
  void _run_job(const HaLightJob& job) override;
};

// The one process-wide instance (never destroyed, so its threads cannot outlive it).
_HAWorker& _ha_worker();

}  // namespace ostrel
