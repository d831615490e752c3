#pragma once
// The Bambu Lab cloud: its regions (MQTT broker and REST base), the REST calls the clients
// and the printer dialog make, and the token Bambu Studio leaves behind for its user.
#include "core/http_client.h"

#include <QList>
#include <QPair>
#include <QString>

namespace ostrel {

struct BambuRegion {
  QString mqtt_host;
  int mqtt_port = 8883;
  QString api_base;  // https
  QString ca_file;   // extra trust anchor; empty: the platform's trust store only
};

// "global" or "china"; any other region name gives "global".
BambuRegion _bambu_region(const QString& region);
// Points a region somewhere else (tests: a loopback broker and REST fake).
void _set_bambu_region(const QString& region, const BambuRegion& where);
void _reset_bambu_regions();

// "u_<uid>" from the account's preference, else from the token's payload; empty when neither
// gives one.
QString _bambu_fetch_username(const QString& token, const QString& region);
// The first non-empty token of Bambu Studio's token files, or empty text.
QString _bambu_cloud_detect_token();
// (serial, display name) of every printer bound to the account; empty on any failure.
QList<QPair<QString, QString>> _bambu_cloud_fetch_devices(const QString& token,
                                                          const QString& region = QStringLiteral("global"));
// The dialog's e-mail sign-in: ask for a code, then trade it for an access token.
HttpResponse _bambu_cloud_send_code(const QString& email, const QString& region);
HttpResponse _bambu_cloud_login(const QString& email, const QString& code, const QString& region);

}  // namespace ostrel
